// The registry of image formats and the image library's start-up.
#include <algorithm>
#include <memory>
#include <mutex>

#include "image/ZoHandlers.h"

namespace zoimage {

namespace {

// Keeps the list of image formats, in which a reader and a writer registered separately under one
// type name share an entry, and owns the global registry that holds it. RegistryLock guards the
// making and destroying of that registry, while FLock guards the list inside it. The registry is
// made by whichever comes first, ZoimageStartup or ImageHandlers. Entries are allocated one by
// one, so pointers returned by lookups survive later registrations but not the registry itself.
char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameTypeName(const std::string& a, const std::string& b) {
  // The sizes are compared first because std::equal reads as many characters of b as a has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return LowerAscii(x) == LowerAscii(y);
         });
}

// The registry that ImageHandlerRegistry names between start-up and shutdown.
std::unique_ptr<TImageHandlersManager> OwnedRegistry;
// Start-up, shutdown and first use take turns. Constant-initialised, so it
// is ready before any start-up runs.
std::mutex RegistryLock;

// With RegistryLock held.
void MakeRegistry() {
  if (ImageHandlerRegistry != nullptr) return;
  OwnedRegistry = std::make_unique<TImageHandlersManager>();
  ImageHandlerRegistry = OwnedRegistry.get();
}

}  // namespace

TImageHandlersManager* ImageHandlerRegistry = nullptr;

// The reference is used after the lock is released, so it must not outlive ZoimageShutdown. A call
// after shutdown makes a new, empty registry.
TImageHandlersManager& ImageHandlers() {
  const std::lock_guard<std::mutex> guard(RegistryLock);
  MakeRegistry();
  return *ImageHandlerRegistry;
}

TImageHandlersManager::~TImageHandlersManager() {
  while (!FList.empty()) FList.pop_back();
}

TIHData* TImageHandlersManager::FindType(const std::string& name) const {
  const std::lock_guard<std::mutex> guard(FLock);
  return FindTypeHeld(name);
}

int TImageHandlersManager::Count() const {
  const std::lock_guard<std::mutex> guard(FLock);
  return static_cast<int>(FList.size());
}

TIHData* TImageHandlersManager::Items(int i) const {
  const std::lock_guard<std::mutex> guard(FLock);
  // An index out of range, negative ones included, makes at throw.
  return FList.at(i).get();
}

// FLock must be held already; taking it here would lock it twice, as the Register methods call
// this under it.
TIHData* TImageHandlersManager::FindTypeHeld(const std::string& name) const {
  for (auto it = FList.rbegin(); it != FList.rend(); ++it) {
    if (SameTypeName((*it)->TypeName, name)) return it->get();
  }
  return nullptr;
}

TIHData& TImageHandlersManager::NewEntry(const std::string& typeName,
                                         const std::string& extensions) {
  auto entry = std::make_unique<TIHData>();
  entry->TypeName = typeName;
  entry->Extensions = extensions;
  std::transform(extensions.begin(), extensions.end(), entry->Extensions.begin(), LowerAscii);
  // "jpg;jpeg" gives "jpg"; without a semicolon the whole text is taken. The case stays as passed,
  // unlike in Extensions.
  entry->DefaultExtension = extensions.substr(0, extensions.find(';'));
  FList.push_back(std::move(entry));
  return *FList.back();
}

void TImageHandlersManager::RegisterReader(const std::string& typeName,
                                           const std::string& extensions,
                                           TZoImageReaderClass readerClass) {
  const std::lock_guard<std::mutex> guard(FLock);
  TIHData* entry = FindTypeHeld(typeName);
  if (entry != nullptr && entry->ReaderClass != nullptr) RaiseImageError(ieReaderExists, typeName);
  // If the writer came first, its entry is reused and the extensions passed here are ignored.
  if (entry == nullptr) entry = &NewEntry(typeName, extensions);
  entry->ReaderClass = readerClass;
}

void TImageHandlersManager::RegisterWriter(const std::string& typeName,
                                           const std::string& extensions,
                                           TZoImageWriterClass writerClass) {
  const std::lock_guard<std::mutex> guard(FLock);
  TIHData* entry = FindTypeHeld(typeName);
  if (entry != nullptr && entry->WriterClass != nullptr) RaiseImageError(ieWriterExists, typeName);
  if (entry == nullptr) entry = &NewEntry(typeName, extensions);
  entry->WriterClass = writerClass;
}

void ZoimageStartup() {
  const std::lock_guard<std::mutex> guard(RegistryLock);
  MakeRegistry();
}

void ZoimageShutdown() {
  const std::lock_guard<std::mutex> guard(RegistryLock);
  // Cleared before the registry is destroyed, so the global never names a dead object.
  ImageHandlerRegistry = nullptr;
  OwnedRegistry.reset();
}

}  // namespace zoimage
