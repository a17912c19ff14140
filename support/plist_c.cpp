// SPDX-License-Identifier: MIT
#include "support/plist_c.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>
#include <utility>

#include "host/files/fs.h"
#include "support/c_boundary.h"
#include "support/debug_overrides.h"

using vfhost::plist::Kind;
using vfhost::plist::Value;

// Boxes a C++ property-list value on the heap so that C callers can hold it as an opaque pointer.
// Creators build a Value and pass it to VFPlistWrap, getters look inside the box, and
// VFPlistRelease ends it. A null Value and a NULL reference stand for each other in both
// directions. The creators and the XML copier run their work inside cBoundary with NULL as the
// fallback result.
struct VFPlist {
  Value value;
};

VFPlistRef VFPlistWrap(Value value) {
  if (value.isNull()) return nullptr;
  // Allocation failure gives NULL, not an exception, so callers cannot tell it from a null value.
  return new (std::nothrow) VFPlist{std::move(value)};
}

Value VFPlistUnwrap(VFPlistRef ref) { return ref ? ref->value : Value(); }

extern "C" {

// Deleting NULL does nothing; any other reference must be released exactly once.
void VFPlistRelease(VFPlistRef value) { delete value; }

VFPlistKind VFPlistGetKind(VFPlistRef value) {
  if (!value) return kVFPlistNull;
  switch (value->value.kind()) {
    case Kind::Null: return kVFPlistNull;
    case Kind::String: return kVFPlistString;
    case Kind::Integer: return kVFPlistInteger;
    case Kind::Real: return kVFPlistReal;
    case Kind::Boolean: return kVFPlistBoolean;
    case Kind::Date: return kVFPlistDate;
    case Kind::Data: return kVFPlistData;
    case Kind::Array: return kVFPlistArray;
    case Kind::Dictionary: return kVFPlistDictionary;
  }
  // Reached only for a kind outside the cases above. With no default label, a compiler that checks
  // enum switches can point out a newly added kind.
  return kVFPlistNull;
}

VFPlistRef VFPlistCreateString(const char* utf8) {
  if (!utf8 || !vfhost::isValidUtf8(utf8)) return nullptr;
  return vfsupport::cBoundary(VFPlistRef(nullptr), [&] { return VFPlistWrap(Value::string(utf8)); });
}

VFPlistRef VFPlistCreateInteger(int64_t number) {
  return vfsupport::cBoundary(VFPlistRef(nullptr),
                              [&] { return VFPlistWrap(Value::integer(number)); });
}

VFPlistRef VFPlistCreateUnsignedInteger(uint64_t number) {
  return vfsupport::cBoundary(VFPlistRef(nullptr),
                              [&] { return VFPlistWrap(Value::unsignedInteger(number)); });
}

VFPlistRef VFPlistCreateBoolean(bool flag) {
  return vfsupport::cBoundary(VFPlistRef(nullptr), [&] { return VFPlistWrap(Value::boolean(flag)); });
}

VFPlistRef VFPlistCreateFromXML(const char* xml, size_t length) {
  if (!xml) return nullptr;
  return vfsupport::cBoundary(VFPlistRef(nullptr), [&] {
    // The length bounds the text, so no terminating NUL is needed. A document that does not parse
    // ends up as NULL.
    return VFPlistWrap(vfhost::plist::fromXML(std::string_view(xml, length)));
  });
}

char* VFPlistCopyXML(VFPlistRef value) {
  if (!value) return nullptr;
  return vfsupport::cBoundary(static_cast<char*>(nullptr), [&]() -> char* {
    const std::optional<std::string> xml = vfhost::plist::toXML(value->value);
    if (!xml) return nullptr;  // a value that the XML form cannot carry
    // Allocated with malloc because the caller gives it back with free. The extra byte holds the
    // terminating NUL, which the copy below includes.
    auto* copy = static_cast<char*>(std::malloc(xml->size() + 1));
    if (!copy) return nullptr;
    std::memcpy(copy, xml->c_str(), xml->size() + 1);
    return copy;
  });
}

const char* VFPlistGetString(VFPlistRef value) {
  if (!value) return nullptr;
  const std::string* text = value->value.asString();
  // The pointer is borrowed from the value: the caller must not free it or rely on it after
  // releasing the reference.
  return text ? text->c_str() : nullptr;
}

int64_t VFPlistGetInteger(VFPlistRef value) {
  if (!value) return 0;
  // Integers come first, then booleans as 1 or 0. Everything else gives 0, so a 0 alone does not
  // prove that an integer was there.
  if (auto number = value->value.asInteger()) return *number;
  if (auto flag = value->value.asBoolean()) return *flag ? 1 : 0;
  return 0;
}

bool VFPlistGetUnsignedInteger(VFPlistRef value, uint64_t* number) {
  if (!value) return false;
  const std::optional<std::uint64_t> unsignedNumber = value->value.asUnsignedInteger();
  if (!unsignedNumber) return false;
  // Written only on success, and number may be NULL when the caller just wants to know whether the
  // value fits.
  if (number) *number = *unsignedNumber;
  return true;
}

bool VFPlistGetBoolean(VFPlistRef value) {
  return value && vfsupport::booleanReading(value->value);
}

}  // extern "C"
