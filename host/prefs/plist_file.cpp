// SPDX-License-Identifier: MIT
// The property-list files: a dictionary read in either form with a size cap,
// written in the XML form and replaced atomically.

#include <new>

#include "host/files/file_ops.h"
#include "host/prefs/plist.h"

namespace vfhost::plist {

bool writeDictionaryFile(const Value& dictionary, const std::string& path, unsigned mode) {
  if (dictionary.kind() != Kind::Dictionary) return false;
  const std::optional<std::string> document = toXML(dictionary);
  // What readDictionaryFile would refuse is not written either.
  if (!document || document->size() > kMaxFileSize) return false;
  return writeFileAtomically(path, *document, mode).ok();
}

Value readDictionaryFile(const std::string& path) {
  try {
    const FileRead content = readWholeFile(path, kMaxFileSize);
    if (!content) return Value();
    Value value = parse(content.bytes, DuplicateKeys::Reject).value;
    return value.kind() == Kind::Dictionary ? value : Value();
  } catch (const std::bad_alloc&) {
    return Value();
  }
}

}  // namespace vfhost::plist
