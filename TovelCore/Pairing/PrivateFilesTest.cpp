#include "TovelCore/Pairing/PrivateFiles.h"

#include <thread>

#include <unistd.h>

#include <gtest/gtest.h>

namespace tovel::privatefiles {
namespace {

// A writer that keeps going: reading must stop one byte past the limit, not at the end.
TEST(PrivateFilesTest, ReadingStopsOneBytePastTheLimitWhateverFollows) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  halcyra::FileDescriptor readEnd(ends[0]);
  std::thread writer([writeEnd = ends[1]] {
    const halcyra::Bytes chunk(4096, 'x');
    for (int i = 0; i < 64; ++i) writeAll(writeEnd, chunk);
    ::close(writeEnd);
  });
  halcyra::Bytes bytes;
  EXPECT_TRUE(readAtMost(readEnd.get(), 10000, bytes));
  EXPECT_EQ(bytes.size(), 10001u);
  // Drained, so that the writer ends without a broken pipe.
  halcyra::Bytes rest;
  while (readAtMost(readEnd.get(), 1 << 20, rest) && !rest.empty()) {
  }
  writer.join();
}

TEST(PrivateFilesTest, ReadingAShortFileGivesAllOfIt) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  halcyra::FileDescriptor readEnd(ends[0]);
  {
    halcyra::FileDescriptor writeEnd(ends[1]);
    ASSERT_TRUE(writeAll(writeEnd.get(), halcyra::Bytes(10000, 'x')));
  }
  halcyra::Bytes bytes;
  EXPECT_TRUE(readAtMost(readEnd.get(), 10000, bytes));
  EXPECT_EQ(bytes.size(), 10000u);
}

}  // namespace
}  // namespace tovel::privatefiles
