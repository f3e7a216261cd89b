#include "dlpc900/support/chunked_list.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace dlpc900::support {
namespace chunked_list_test {

using List = ChunkedList<std::string>;
constexpr std::size_t CHUNK = List::CHUNK_SIZE;

// Long enough that a moved string would change its buffer address.
std::string text(std::size_t i) { return "record number " + std::to_string(i) + " of the list"; }

// Sizes around the chunk boundaries, appended one by one and in batches: positions read back what
// was stored, and no stored element moves while the list grows.
TEST(ChunkedList, GrowsAcrossChunksWithoutMovingAnElement) {
  for (const std::size_t size :
       {std::size_t{0}, std::size_t{1}, CHUNK - 1, CHUNK, CHUNK + 1, 3 * CHUNK + 17}) {
    SCOPED_TRACE(size);
    List list;
    std::vector<const std::string*> addresses;
    std::vector<const char*> buffers;
    for (std::size_t i = 0; i < size; i += 1 + i % 700) {
      std::vector<std::string> batch;
      for (std::size_t k = i; k < std::min(size, i + 1 + i % 700); ++k) batch.push_back(text(k));
      list.append(std::move(batch));
      while (addresses.size() < list.size()) {
        addresses.push_back(&list[addresses.size()]);
        buffers.push_back(list[buffers.size()].data());
      }
    }
    ASSERT_EQ(list.size(), size);
    EXPECT_EQ(list.empty(), size == 0);
    for (std::size_t i = 0; i < size; ++i) {
      ASSERT_EQ(list[i], text(i)) << i;
      ASSERT_EQ(&list[i], addresses[i]) << i;
      ASSERT_EQ(list[i].data(), buffers[i]) << i;
    }
    if (size > 0) {
      EXPECT_EQ(list.back(), text(size - 1));
    }
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < size; ++i) expected.push_back(text(i));
    EXPECT_EQ(list.to_vector(), expected);

    // A move hands over the chunks as they are and leaves an empty list; a copy has its own.
    List copy = list;
    List moved = std::move(list);
    EXPECT_TRUE(list.empty());
    if (size > 0) {
      EXPECT_EQ(&moved[size - 1], addresses[size - 1]);
      EXPECT_NE(&copy[size - 1], addresses[size - 1]);
    }
    EXPECT_TRUE(copy == moved);
    list.push_back("after the move");
    EXPECT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0], "after the move");
  }
}

// A shared vector is read in place and kept alive by the list; cleared, the list grows again.
TEST(ChunkedList, SharesAWholeVectorWithoutCopyingIt) {
  auto whole = std::make_shared<std::vector<std::string>>();
  for (std::size_t i = 0; i < 2 * CHUNK + 3; ++i) whole->push_back(text(i));
  const std::string* first = whole->data();
  List list = List::share(whole);
  std::weak_ptr<std::vector<std::string>> alive = whole;
  whole.reset();
  ASSERT_FALSE(alive.expired());
  EXPECT_TRUE(list.shared());
  ASSERT_EQ(list.size(), 2 * CHUNK + 3);
  EXPECT_EQ(&list[0], first);
  EXPECT_EQ(&list[CHUNK + 1], first + CHUNK + 1);
  EXPECT_EQ(list.back(), text(2 * CHUNK + 2));
  const List copy = list;  // shares the same vector
  EXPECT_EQ(&copy[5], first + 5);

  list.clear();
  EXPECT_FALSE(list.shared());
  list.push_back(text(0));
  EXPECT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0], text(0));
  EXPECT_TRUE(List::share(nullptr).empty());
}

}  // namespace chunked_list_test
}  // namespace dlpc900::support
