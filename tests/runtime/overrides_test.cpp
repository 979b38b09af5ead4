// IsOverridden tells a replaced virtual member function from the base's own.
#include "runtime/Overrides.h"

#include <gtest/gtest.h>

namespace zoimage {
namespace {

struct TBase {
  virtual ~TBase() = default;
  virtual int Step(int x) { return x; }
  virtual void Finish() {}
  bool StepReplaced() const { ZO_RETURN_OVERRIDDEN(TBase, Step); }
  bool FinishReplaced() const { ZO_RETURN_OVERRIDDEN(TBase, Finish); }
};
struct TOwnStep : TBase {
  int Step(int x) override { return x + 1; }
};
struct TOwnFinish : TBase {
  // Not the base's empty body, which GCC may fold into one function with it.
  void Finish() override { ++Calls; }
  int Calls = 0;
};
// Replaces Step one level down: the override is still found.
struct TOwnStepBelow : TOwnStep {};

TEST(Overrides, OnlyTheReplacedFunctionCounts) {
  TBase base;
  TOwnStep step;
  TOwnFinish finish;
  TOwnStepBelow below;
  const struct {
    const char* Name;
    const TBase& Object;
    bool Step, Finish;
  } cases[] = {
      {"base", base, false, false},
      {"own step", step, true, false},
      {"own finish", finish, false, true},
      {"step one level down", below, true, false},
  };
  for (const auto& c : cases) {
#if defined(__GNUC__) && !defined(__clang__)
    EXPECT_EQ(c.Object.StepReplaced(), c.Step) << c.Name;
    EXPECT_EQ(c.Object.FinishReplaced(), c.Finish) << c.Name;
#else
    // Elsewhere every subclass counts as replacing both.
    const bool subclass = &c.Object != &base;
    EXPECT_EQ(c.Object.StepReplaced(), subclass) << c.Name;
    EXPECT_EQ(c.Object.FinishReplaced(), subclass) << c.Name;
#endif
  }
}

}  // namespace
}  // namespace zoimage
