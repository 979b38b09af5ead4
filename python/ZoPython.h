// What the parts of the Python module share: the input bytes of a call, and
// the one way a call gives up the interpreter while the library works.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace zoimage::python {

namespace py = pybind11;

// The bytes of any object with the buffer protocol, in C order: read where
// they lie when they are contiguous, from a copy otherwise. Held (and the
// object's buffer with it) for the whole call, so that a bytearray cannot be
// resized under the library's feet.
class TInputBytes {
 public:
  TInputBytes(py::handle object, const char* argument);
  ~TInputBytes() { PyBuffer_Release(&FView); }
  TInputBytes(const TInputBytes&) = delete;
  TInputBytes& operator=(const TInputBytes&) = delete;

  const void* Data() const { return FView.buf; }
  std::size_t Size() const { return static_cast<std::size_t>(FView.len); }

 private:
  py::object FCopy;
  Py_buffer FView{};
};

// Runs work without the interpreter's lock, so that other Python threads run
// beside it. A failure travels on as a C++ exception and is turned into a
// Python one by the module's translator, with the lock held again.
template <class Work>
auto WithoutLock(Work&& work) {
  py::gil_scoped_release release;
  return std::forward<Work>(work)();
}

// A Python bytes object holding these bytes.
py::bytes ToBytes(const std::vector<std::uint8_t>& bytes);

// The decode, encode and header calls on pixels (ZoPythonPixels.cpp).
void DefinePixelCalls(py::module_& module);

}  // namespace zoimage::python
