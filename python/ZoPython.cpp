// The module zoimage._zoimage: the programs' work on bytes (pack, unpack,
// grey) and the library's failures as Python exceptions. The pixel calls are
// in ZoPythonPixels.cpp. No module start-up is needed: the library's
// constants are built in.
#include "python/ZoPython.h"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "image/ZoimageVersion.h"
#include "png/ZoPNG.h"
#include "tools/ZoInMemory.h"

namespace zoimage::python {

TInputBytes::TInputBytes(py::handle object, const char* argument) {
  if (!PyObject_CheckBuffer(object.ptr())) {
    throw py::type_error(std::string(argument) + " must support the buffer protocol (bytes, " +
                         "bytearray, memoryview, numpy.ndarray), not " +
                         std::string(py::str(py::type::handle_of(object).attr("__name__"))));
  }
  if (PyObject_GetBuffer(object.ptr(), &FView, PyBUF_C_CONTIGUOUS) == 0) return;
  // Not contiguous: its bytes in C order, as tobytes() gives them.
  PyErr_Clear();
  FCopy = py::memoryview(py::reinterpret_borrow<py::object>(object)).attr("tobytes")();
  if (PyObject_GetBuffer(FCopy.ptr(), &FView, PyBUF_SIMPLE) != 0) throw py::error_already_set();
}

py::bytes ToBytes(const std::vector<std::uint8_t>& bytes) {
  return py::bytes(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

namespace {

// The exception classes, made once at import and never freed: they outlive
// every call.
PyObject* ErrorType = nullptr;
PyObject* LimitErrorType = nullptr;

// Raises type(message) with class_name, the library's class of the failure.
void SetError(PyObject* type, const Exception& failure) {
  py::object error = py::reinterpret_borrow<py::object>(type)(failure.Message());
  error.attr("class_name") = failure.ClassName();
  PyErr_SetObject(type, error.ptr());
}

void TranslateFailure(std::exception_ptr failure) {
  try {
    if (failure) std::rethrow_exception(failure);
  } catch (const EOutOfMemory& e) {
    PyErr_SetString(PyExc_MemoryError, e.what());
  } catch (const ELimitExceeded& e) {
    SetError(LimitErrorType, e);
  } catch (const Exception& e) {
    SetError(ErrorType, e);
  }
}

PyObject* NewErrorType(py::module_& module, const char* name, PyObject* base, const char* doc) {
  const std::string qualified = std::string("zoimage.") + name;
  PyObject* type = PyErr_NewExceptionWithDoc(qualified.c_str(), doc, base, nullptr);
  if (type == nullptr) throw py::error_already_set();
  module.add_object(name, py::handle(type));
  return type;
}

// The programs' calls: one argument of bytes, the bytes the program writes.
struct TProgramCall {
  const char* Name;
  const char* Argument;
  std::vector<std::uint8_t> (*Run)(const void* bytes, std::size_t size);
  const char* Doc;
};

constexpr TProgramCall ProgramCalls[] = {
    {"pack", "data", PackToPNG,
     R"(The PNG that file2png writes for these bytes, byte for byte. data is any
object with the buffer protocol (bytes, bytearray, memoryview, a numpy
array); a non-contiguous array packs its bytes in C order.)"},
    {"unpack", "png", UnpackPNG,
     R"(What png2file writes for this PNG: every pixel's palette index as one byte,
column by column.)"},
    {"grey", "png", GreyLevelsOfPNG,
     R"(What grey2file writes for this PNG: every pixel's 8-bit grey level as one
byte, column by column. A picture of a shape file2png never makes raises
Error (class_name "ENotPackedShape"), a pixel that is not an exact opaque grey
Error (class_name "ENotGreyLevel").)"},
};

}  // namespace

}  // namespace zoimage::python

PYBIND11_MODULE(_zoimage, module) {
  using namespace zoimage;
  using namespace zoimage::python;
  module.doc() = "PNG pictures of bytes and numpy pixels, with the zoimage library.";
  module.attr("__version__") = ZOIMAGE_VERSION;
  ErrorType = NewErrorType(module, "Error", PyExc_Exception,
                           "A failure of the library: str(e) is its message, e.class_name its "
                           "class, as the programs report them.");
  LimitErrorType = NewErrorType(module, "LimitError", ErrorType,
                                "A picture refused by a caller's limit (max_pixels, "
                                "max_chunk_bytes).");
  py::register_exception_translator(&TranslateFailure);

  for (const TProgramCall& call : ProgramCalls) {
    module.def(
        call.Name,
        [call](py::object data) {
          const TInputBytes input(data, call.Argument);
          return ToBytes(WithoutLock([&] { return call.Run(input.Data(), input.Size()); }));
        },
        py::arg(call.Argument), call.Doc);
  }
  DefinePixelCalls(module);
}
