// Whether an object's class replaced one of its base's virtual member
// functions, so that a fast path that skips the function is taken only
// where nothing would see the difference.
#pragma once

#include <typeinfo>

namespace zoimage {

template <class>
struct TMemberFunctionOf;
template <class R, class C, class... A>
struct TMemberFunctionOf<R (C::*)(A...)> {
  using TClass = C;
  using TFree = R (*)(C*, A...);
};

// True where the function object's Member calls is not Member's own. Call
// it through ZO_RETURN_OVERRIDDEN, which quiets the conversion it relies on.
template <auto Member>
bool IsOverridden(typename TMemberFunctionOf<decltype(Member)>::TClass* object) {
#if defined(__GNUC__) && !defined(__clang__)
  // GCC turns a member function bound to an object into the function it
  // calls, so the override is known exactly.
  using TFree = typename TMemberFunctionOf<decltype(Member)>::TFree;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"
#pragma GCC diagnostic ignored "-Wpmf-conversions"
  const auto called = reinterpret_cast<TFree>(object->*Member);
  const auto own = reinterpret_cast<TFree>(Member);
#pragma GCC diagnostic pop
  return called != own;
#else
  // Elsewhere any subclass may have replaced it.
  using TClass = typename TMemberFunctionOf<decltype(Member)>::TClass;
  return typeid(*object) != typeid(TClass);
#endif
}

}  // namespace zoimage

// In a member function of Class: returns whether this object's class
// replaced Class::Member. GCC reports the conversion where Member is named,
// so the warnings are quieted here rather than in IsOverridden.
// clang-format off
#if defined(__GNUC__) && !defined(__clang__)
#define ZO_RETURN_OVERRIDDEN(Class, Member)                               \
  _Pragma("GCC diagnostic push")                                          \
  _Pragma("GCC diagnostic ignored \"-Wpedantic\"")                        \
  _Pragma("GCC diagnostic ignored \"-Wpmf-conversions\"")                 \
  return ::zoimage::IsOverridden<&Class::Member>(const_cast<Class*>(this)); \
  _Pragma("GCC diagnostic pop")
#else
#define ZO_RETURN_OVERRIDDEN(Class, Member) \
  return ::zoimage::IsOverridden<&Class::Member>(const_cast<Class*>(this))
#endif
// clang-format on
