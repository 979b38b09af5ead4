// Failure objects: every failure is an Exception that carries its message and,
// captured where it is raised, the raise address and up to 16 return addresses.
// An Exception is a std::exception whose what() is the message, so a caller's
// catch of the standard base sees every failure of the library.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <utility>

namespace zoimage {

class Exception : public std::exception {
 public:
  static constexpr int MaxFrames = 16;

  explicit Exception(std::string message);
  ~Exception() override = default;
  Exception(const Exception&) = default;
  Exception& operator=(const Exception&) = default;

  // The class name printed by the failure report.
  virtual const char* ClassName() const { return "Exception"; }

  const std::string& Message() const { return FMessage; }
  const char* what() const noexcept override { return FMessage.c_str(); }
  // Code addresses as offsets into the program image.
  std::uint32_t RaiseAddress() const { return FRaiseAddress; }
  int FrameCount() const { return FFrameCount; }
  std::uint32_t Frame(int i) const { return FFrames[i]; }

 private:
  std::string FMessage;
  std::uint32_t FRaiseAddress = 0;
  std::uint32_t FFrames[MaxFrames] = {};
  int FFrameCount = 0;
};

// Declares a failure class that reports its own name. Its constructor is
// always inlined, so that the raise address is in the code that raised, even
// in unoptimised builds.
#define ZO_DECLARE_EXCEPTION(Name, Base)                                                    \
  class Name : public Base {                                                                \
   public:                                                                                  \
    [[gnu::always_inline]] explicit Name(std::string message) : Base(std::move(message)) {} \
    const char* ClassName() const override { return #Name; }                                \
  }

ZO_DECLARE_EXCEPTION(EStreamError, Exception);
ZO_DECLARE_EXCEPTION(EFOpenError, EStreamError);
ZO_DECLARE_EXCEPTION(EFCreateError, EStreamError);
ZO_DECLARE_EXCEPTION(EFilerError, EStreamError);
ZO_DECLARE_EXCEPTION(EReadError, EFilerError);
ZO_DECLARE_EXCEPTION(EWriteError, EFilerError);
ZO_DECLARE_EXCEPTION(EHeapMemoryError, Exception);
ZO_DECLARE_EXCEPTION(EOutOfMemory, EHeapMemoryError);
ZO_DECLARE_EXCEPTION(EExternal, Exception);
ZO_DECLARE_EXCEPTION(EMathError, EExternal);
ZO_DECLARE_EXCEPTION(EInvalidOp, EMathError);
ZO_DECLARE_EXCEPTION(EConvertError, Exception);

// The run time's fixed texts, given in Exceptions.cpp.
extern const char* const SFOpenError;
extern const char* const SFCreateError;
extern const char* const SReadError;
extern const char* const SWriteError;
extern const char* const SOutOfMemory;
extern const char* const SInvalidOp;
extern const char* const SAssignError;

// printf-like formatting of a message text (%s, %d, %u and friends).
std::string FormatText(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Raises EOutOfMemory with SOutOfMemory.
[[noreturn]] void RaiseOutOfMemory();
// Raises EInvalidOp with SInvalidOp.
[[noreturn]] void RaiseInvalidOp();

}  // namespace zoimage
