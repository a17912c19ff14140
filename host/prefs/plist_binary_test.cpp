// SPDX-License-Identifier: MIT
// The binary form through the entry points that choose it: parse and
// readDictionaryFile, and a lack of memory told apart from a corrupt file.
// The reader's object-by-object rules are held against Python's plistlib in
// tests/plist_interop_test.py.
#include <malloc.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "host/base/memory_squeeze_test_support.h"
#include "host/prefs/plist.h"
#include "host/base/test_dir.h"

namespace vfhost::plist {
namespace {

// A document of the given objects, one-byte references, eight-byte offsets;
// the first object is the top.
std::string binaryDocument(const std::vector<std::string>& objects) {
  std::string document = "bplist00";
  std::vector<std::uint64_t> offsets;
  for (const std::string& object : objects) {
    offsets.push_back(document.size());
    document += object;
  }
  const std::uint64_t tableAt = document.size();
  auto bigEndian = [&document](std::uint64_t number) {
    for (int shift = 56; shift >= 0; shift -= 8) document += static_cast<char>(number >> shift & 0xFF);
  };
  for (std::uint64_t offset : offsets) bigEndian(offset);
  document += std::string(6, '\0');
  document += '\x08';  // offset size
  document += '\x01';  // reference size
  bigEndian(objects.size());
  bigEndian(0);
  bigEndian(tableAt);
  return document;
}

// {"a": 1, "a": 2} and {"a": 1}; the key objects are 1 and 3.
const std::string kRepeatedKey = binaryDocument({"\xD2\x01\x03\x02\x04", "\x51" "a", "\x10\x01", "\x51" "a", "\x10\x02"});
const std::string kOneKey = binaryDocument({"\xD1\x01\x02", "\x51" "a", "\x10\x01"});

TEST(PlistBinary, ParseReadsEitherFormAndSaysWhichRepeatsAKey) {
  const Value one = Value::dictionary({{"a", Value::integer(1)}});
  EXPECT_EQ(parse(kOneKey, DuplicateKeys::Reject).value, one);
  EXPECT_EQ(parse(*toXML(one), DuplicateKeys::Reject).value, one);

  const ParseResult strict = parse(kRepeatedKey, DuplicateKeys::Reject);
  EXPECT_TRUE(strict.value.isNull());
  EXPECT_FALSE(strict.outOfMemory);
  const ParseResult lenient = parse(kRepeatedKey, DuplicateKeys::KeepLast);
  EXPECT_EQ(lenient.value, Value::dictionary({{"a", Value::integer(2)}}));
  EXPECT_TRUE(lenient.duplicateKeys);

  // The XML reader never takes the binary form for itself, nor the other way round.
  EXPECT_TRUE(parseXML(kOneKey, DuplicateKeys::KeepLast).value.isNull());
  EXPECT_TRUE(parseBinary(*toXML(one), DuplicateKeys::KeepLast).value.isNull());
  // Another version of the header is the binary form all the same, and refused.
  std::string version01 = kOneKey;
  version01[7] = '1';
  EXPECT_TRUE(parse(version01, DuplicateKeys::KeepLast).value.isNull());
}

TEST(PlistBinary, ReadDictionaryFileReadsABinaryDictionaryStrictly) {
  const testing::TestDir dir;
  auto fileWith = [&dir](const std::string& name, const std::string& bytes) {
    const std::string path = dir.path() + "/" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  };
  EXPECT_EQ(readDictionaryFile(fileWith("one.plist", kOneKey)),
            Value::dictionary({{"a", Value::integer(1)}}));
  EXPECT_TRUE(readDictionaryFile(fileWith("repeat.plist", kRepeatedKey)).isNull());
  EXPECT_TRUE(readDictionaryFile(fileWith("array.plist", binaryDocument({"\xA0"}))).isNull());
  EXPECT_TRUE(readDictionaryFile(fileWith("cut.plist", kOneKey.substr(0, kOneKey.size() - 1))).isNull());
}

// A document too large for the memory left is not taken for a corrupt one.
TEST(PlistBinary, RunningOutOfMemoryIsToldApart) {
  if (!testing::kAddressLimitWorks) GTEST_SKIP() << "no address-space limit under the address sanitizer";
  // Data of 8 MiB: its count as the integer that follows the marker.
  constexpr std::size_t kBytes = 8 << 20;
  std::string data = "\x4F\x12";
  for (int shift = 24; shift >= 0; shift -= 8) data += static_cast<char>(kBytes >> shift & 0xFF);
  data += std::string(kBytes, 'x');
  const std::string document = binaryDocument({data});
  ASSERT_EQ(parseBinary(document, DuplicateKeys::Reject).value.asData()->size(), kBytes);

  testing::ChildOutcome out = testing::runInChild([&document](std::string& message) {
    ::mallopt(M_ARENA_MAX, 1);
    ::mallopt(M_MMAP_THRESHOLD, 1 << 30);
    struct rlimit saved;
    ::getrlimit(RLIMIT_AS, &saved);
    testing::Squeeze squeeze;
    squeeze.headroom = 1 << 20;
    squeeze.hog = true;
    squeeze.apply();
    const ParseResult result = parseBinary(document, DuplicateKeys::Reject);
    squeeze.giveBack();
    ::setrlimit(RLIMIT_AS, &saved);
    if (!squeeze.squeezed.load()) message += "the limit was never lowered; ";
    if (!result.value.isNull()) message += "read under the squeeze; ";
    if (!result.outOfMemory) message += "a lack of memory taken for a corrupt document";
    return message.empty() ? 0 : 1;
  });
  EXPECT_EQ(out.code, 0) << out.message;
}

}  // namespace
}  // namespace vfhost::plist
