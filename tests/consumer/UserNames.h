// Names a user's own code may already have at global scope, and that the
// library has as well. Every installed header must compile after these.
// Includes nothing, so a header compiled after it still compiles alone.
#pragma once

struct Exception {
  int Code;
};
class TStream {
 public:
  virtual ~TStream() = default;
  virtual int Read(char* buffer, int count) = 0;
};
class TPersistent {};
inline bool FileExists(const char*) { return false; }
