// Helpers shared by the image library's tests.
#pragma once

#include <functional>
#include <string>

#include "image/Zoimage.h"

using namespace zoimage;

// "Class: message" of the failure f raises, or "none".
std::string FailureOf(const std::function<void()>& f);

// "Invalid <word> index <n>", as the image library words it.
std::string InvalidIndexText(const char* word, int index);

inline constexpr TZoColor ColorA{1, 2, 3, 0xFFFF};
inline constexpr TZoColor ColorB{4, 5, 6, 0xFFFF};
inline constexpr TZoColor ColorC{7, 8, 9, 0xFFFF};
