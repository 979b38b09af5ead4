/*
 * Copying is settled between two objects: an Assign that does not know its source passes the
 * request to the source's AssignTo, whose base version raises EConvertError.
 */
#include "runtime/Classes.h"

#include "runtime/Exceptions.h"

namespace zoimage {

void TPersistent::Assign(const TPersistent* source) {
  if (source == nullptr) throw EConvertError(FormatText(SAssignError, "Nil", ClassName()));
  source->AssignTo(this);
}

void TPersistent::AssignTo(TPersistent* dest) const {
  throw EConvertError(
      FormatText(SAssignError, ClassName(), dest != nullptr ? dest->ClassName() : "Nil"));
}

void TStringList::Assign(const TPersistent* source) {
  if (const auto* list = dynamic_cast<const TStringList*>(source)) {
    if (list != this) FItems = list->FItems;
    return;
  }
  // A null source also ends here, because the cast yields null.
  TPersistent::Assign(source);
}

int TStringList::Add(const std::string& s) {
  FItems.push_back(s);
  return Count() - 1;
}

}  // namespace zoimage
