// The small class library the image model rests on.
#pragma once

#include <string>
#include <vector>

namespace zoimage {

// Persistent-object base: an object that can be copied from another.
class TPersistent {
 public:
  virtual ~TPersistent() = default;
  virtual const char* ClassName() const { return "TPersistent"; }
  // Becomes a copy of source; the base asks the source to copy itself.
  virtual void Assign(const TPersistent* source);

 protected:
  // Copies this object into dest; the base raises EConvertError.
  virtual void AssignTo(TPersistent* dest) const;
};

class TStringList : public TPersistent {
 public:
  const char* ClassName() const override { return "TStringList"; }
  void Assign(const TPersistent* source) override;
  int Add(const std::string& s);
  int Count() const { return static_cast<int>(FItems.size()); }
  const std::string& Strings(int i) const { return FItems.at(i); }
  void Clear() { FItems.clear(); }

 private:
  std::vector<std::string> FItems;
};

}  // namespace zoimage
