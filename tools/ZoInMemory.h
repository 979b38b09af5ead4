// What file2png, png2file and grey2file write, from bytes in memory to bytes
// in memory, for front ends that hold their input already (the Python
// module). Each call runs the programs' own steps (tools/ZoPacking.h,
// tools/ZoUnpacking.h) over memory streams, so the bytes and the failures
// are the programs' own; calls on several threads at once share nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zoimage {

// The name given for the input in the text of EFileTooLarge.
extern const char* const SInMemoryName;

// The PNG file2png writes for these bytes.
std::vector<std::uint8_t> PackToPNG(const void* bytes, std::size_t size);
// The bytes png2file writes for this PNG.
std::vector<std::uint8_t> UnpackPNG(const void* png, std::size_t size);
// The bytes grey2file writes for this PNG.
std::vector<std::uint8_t> GreyLevelsOfPNG(const void* png, std::size_t size);

}  // namespace zoimage
