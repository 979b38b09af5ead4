/*
 * Checks failure classes, message formatting, program arguments and Assign between persistent
 * objects. KindsOf turns the real type of a caught failure into a list of class names, which a
 * table test compares with the expected bases. The address tests raise from one shared function,
 * so that recorded addresses can be compared. SetArguments leaves state that ArgumentAt reads, so
 * it has to be called before each lookup case.
 */
#include <gtest/gtest.h>

#include <climits>
#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "runtime/Arguments.h"
#include "runtime/Classes.h"
#include "runtime/Exceptions.h"

using namespace zoimage;

namespace {

// The names of every run-time failure class that e is an instance of.
std::vector<std::string> KindsOf(const Exception& e) {
  // The list follows the order of the checks, so it can be compared as a whole: a missing base and
  // an extra one both show. Plain Exception gives an empty list.
  std::vector<std::string> kinds;
  auto check = [&](bool is, const char* name) {
    if (is) kinds.push_back(name);
  };
  check(dynamic_cast<const EStreamError*>(&e) != nullptr, "EStreamError");
  check(dynamic_cast<const EFOpenError*>(&e) != nullptr, "EFOpenError");
  check(dynamic_cast<const EFCreateError*>(&e) != nullptr, "EFCreateError");
  check(dynamic_cast<const EFilerError*>(&e) != nullptr, "EFilerError");
  check(dynamic_cast<const EReadError*>(&e) != nullptr, "EReadError");
  check(dynamic_cast<const EWriteError*>(&e) != nullptr, "EWriteError");
  check(dynamic_cast<const EHeapMemoryError*>(&e) != nullptr, "EHeapMemoryError");
  check(dynamic_cast<const EOutOfMemory*>(&e) != nullptr, "EOutOfMemory");
  check(dynamic_cast<const EExternal*>(&e) != nullptr, "EExternal");
  check(dynamic_cast<const EMathError*>(&e) != nullptr, "EMathError");
  check(dynamic_cast<const EInvalidOp*>(&e) != nullptr, "EInvalidOp");
  check(dynamic_cast<const EConvertError*>(&e) != nullptr, "EConvertError");
  return kinds;
}

// Raise runs twice per case, so it must throw each time it is called.
struct TFailureCase {
  std::function<void()> Raise;
  const char* ClassName;
  const char* Message;
  std::vector<std::string> Kinds;  // the class and its bases, in KindsOf's order
};

TEST(Failures, CarryTheirClassNameMessageAndBases) {
  const TFailureCase cases[] = {
      {[] { throw EFOpenError(FormatText(SFOpenError, "a b")); },
       "EFOpenError",
       "Unable to open file \"a b\"",
       {"EStreamError", "EFOpenError"}},
      {[] { throw EFCreateError(FormatText(SFCreateError, "")); },
       "EFCreateError",
       "Unable to create file \"\"",
       {"EStreamError", "EFCreateError"}},
      {[] { throw EReadError(SReadError); },
       "EReadError",
       "Stream read error",
       {"EStreamError", "EFilerError", "EReadError"}},
      {[] { throw EWriteError(SWriteError); },
       "EWriteError",
       "Stream write error",
       {"EStreamError", "EFilerError", "EWriteError"}},
      {RaiseOutOfMemory, "EOutOfMemory", "Out of memory", {"EHeapMemoryError", "EOutOfMemory"}},
      {RaiseInvalidOp,
       "EInvalidOp",
       "Invalid floating point operation",
       {"EExternal", "EMathError", "EInvalidOp"}},
      {[] { throw EConvertError(FormatText(SAssignError, "Nil", "TStringList")); },
       "EConvertError",
       "Cannot assign a Nil to a TStringList.",
       {"EConvertError"}},
      {[] { throw Exception("plain"); }, "Exception", "plain", {}},
  };
  for (const TFailureCase& c : cases) {
    SCOPED_TRACE(c.ClassName);
    try {
      c.Raise();
      ADD_FAILURE() << "nothing raised";
    } catch (const Exception& e) {
      EXPECT_STREQ(e.ClassName(), c.ClassName);
      EXPECT_EQ(e.Message(), c.Message);
      EXPECT_EQ(KindsOf(e), c.Kinds);
    }
    // The standard base sees the same failure, its message as what().
    try {
      c.Raise();
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), c.Message);
    }
  }
}

// Kept out of line so that its throw stays one place in the code; copies inlined into several
// callers could record different addresses.
[[gnu::noinline]] void RaiseFromHere() { throw EReadError(SReadError); }

TEST(Failures, KeepTheAddressesOfTheirRaiseWhenPassedOn) {
  try {
    try {
      RaiseFromHere();
    } catch (const Exception&) {
      // Without an operand this passes on the same object, so its addresses still belong to the
      // first raise.
      throw;  // a cleanup block passing it on
    }
  } catch (const Exception& e) {
    EXPECT_NE(e.RaiseAddress(), 0u);
    EXPECT_GT(e.FrameCount(), 0);
    EXPECT_LE(e.FrameCount(), Exception::MaxFrames);
    // A copy has to carry the recorded addresses along, not record its own place.
    const Exception copy = e;
    EXPECT_EQ(copy.RaiseAddress(), e.RaiseAddress());
    // Stops here on unequal counts, so the loop reads no frame beyond the copy's.
    ASSERT_EQ(copy.FrameCount(), e.FrameCount());
    for (int i = 0; i < e.FrameCount(); ++i) EXPECT_EQ(copy.Frame(i), e.Frame(i));
  }
}

TEST(Failures, RaisedFromTheSamePlaceRecordTheSameAddresses) {
  std::uint32_t first[2] = {};
  for (std::uint32_t& address : first) {
    try {
      RaiseFromHere();
    } catch (const Exception& e) {
      address = e.RaiseAddress();
    }
  }
  EXPECT_EQ(first[0], first[1]);
  try {
    RaiseInvalidOp();
  } catch (const Exception& e) {
    // Another place of raise must give another address, which rules out one fixed value for all.
    EXPECT_NE(e.RaiseAddress(), first[0]);
  }
}

TEST(FormatText, FillsPlaceholdersOfAnyLength) {
  // Long enough that a small fixed buffer would cut the path short.
  const std::string longPath(1000, 'p');
  const struct {
    std::string Got, Expected;
  } cases[] = {
      {FormatText(SFOpenError, "dir/x.png"), "Unable to open file \"dir/x.png\""},
      {FormatText(SFCreateError, ""), "Unable to create file \"\""},
      {FormatText(SAssignError, "TA", "TB"), "Cannot assign a TA to a TB."},
      {FormatText("%d of %u", -3, 7u), "-3 of 7"},
      {FormatText("%s", ""), ""},
      {FormatText(SFOpenError, longPath.c_str()), "Unable to open file \"" + longPath + "\""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.Got, c.Expected);
}

TEST(Arguments, AreTheWordsInRangeAndEmptyOtherwise) {
  char prog[] = "/bin/tool", a[] = "in put", b[] = "out";
  // As for main, a null pointer follows the words; index 3 lands on it and must give an empty
  // text.
  char* full[] = {prog, a, b, nullptr};
  char* bare[] = {prog, nullptr};
  // The count decides, not the array: with Argc 2, index 2 gives an empty text though a word
  // stands there.
  const struct {
    int Argc;
    char** Argv;
    std::int32_t Index;
    const char* Expected;
  } cases[] = {
      {3, full, 0, "/bin/tool"}, {3, full, 1, "in put"},    {3, full, 2, "out"},
      {3, full, 3, ""},          {3, full, -1, ""},         {3, full, INT32_MIN, ""},
      {3, full, INT32_MAX, ""},  {1, bare, 0, "/bin/tool"}, {1, bare, 1, ""},
      {2, full, 2, ""},          {0, nullptr, 0, ""},       {0, nullptr, 1, ""},
  };
  for (const auto& c : cases) {
    SetArguments(c.Argc, c.Argv);
    EXPECT_EQ(ArgumentAt(c.Index), c.Expected) << "argc " << c.Argc << ", index " << c.Index;
  }
  // Drops the words, which live in this test's local arrays.
  SetArguments(0, nullptr);
}

// Has a class name but no Assign of its own, so assigning to it, or from it to a list, ends in the
// failure the table expects.
class TOther : public TPersistent {
 public:
  const char* ClassName() const override { return "TOther"; }
};

TEST(Persistent, AssignWithoutACopyRaisesConvertErrorNamingBothClasses) {
  TStringList list;
  TOther other;
  // The messages name the source before the destination, and a null source is called Nil.
  const struct {
    TPersistent* Dest;
    const TPersistent* Source;
    const char* Message;
  } cases[] = {
      {&list, nullptr, "Cannot assign a Nil to a TStringList."},
      {&other, nullptr, "Cannot assign a Nil to a TOther."},
      {&other, &list, "Cannot assign a TStringList to a TOther."},
      {&list, &other, "Cannot assign a TOther to a TStringList."},
  };
  for (const auto& c : cases) {
    try {
      c.Dest->Assign(c.Source);
      ADD_FAILURE() << "no failure for " << c.Message;
    } catch (const EConvertError& e) {
      EXPECT_EQ(e.Message(), c.Message);
    }
  }
}

TEST(Persistent, StringListAssignCopiesAnotherList) {
  TStringList source, dest;
  EXPECT_EQ(source.Add("one"), 0);
  EXPECT_EQ(source.Add(""), 1);
  EXPECT_EQ(source.Add("three"), 2);
  // Must be gone after the Assign: three strings, not four, show that the list is replaced, not
  // added to.
  dest.Add("old");
  dest.Assign(&source);
  ASSERT_EQ(dest.Count(), 3);
  EXPECT_EQ(dest.Strings(0), "one");
  EXPECT_EQ(dest.Strings(1), "");
  EXPECT_EQ(dest.Strings(2), "three");
  source.Clear();
  EXPECT_EQ(dest.Count(), 3);  // a copy, not a share
  // Assigning a list to itself must keep its strings; clearing the destination before copying
  // would lose them.
  dest.Assign(&dest);
  EXPECT_EQ(dest.Count(), 3);
}

}  // namespace
