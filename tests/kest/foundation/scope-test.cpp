// The scope guards that replace goto ladders: a Defer undoes its step
// unless dismissed, in the reverse order of the steps; an Owned frees what
// it holds unless taken.
#include "kest/foundation/scope.h"

#include <string>

#include <gtest/gtest.h>

#include "kest/kest-memory.h"

namespace {

TEST(Scope, DeferredStepsRunInReverseUnlessDismissed) {
  struct Case {
    bool dismiss_first, dismiss_second;
    std::string expected;
  };
  const Case cases[] = {
      {false, false, "21"},
      {true, false, "2"},
      {false, true, "1"},
      {true, true, ""},
  };
  for (const Case &c : cases) {
    std::string ran;
    {
      Defer first([&] { ran += "1"; });
      Defer second([&] { ran += "2"; });
      if (c.dismiss_first)
        first.dismiss();
      if (c.dismiss_second)
        second.dismiss();
      EXPECT_EQ(ran, "");
    }
    EXPECT_EQ(ran, c.expected) << c.dismiss_first << c.dismiss_second;
  }
}

int released = 0;
void count_release(void *memory) {
  released += 1;
  kest_free(memory);
}

TEST(Scope, OwnedReleasesUnlessTaken) {
  released = 0;
  {
    Owned<int, count_release> kept(static_cast<int *>(kest_malloc(sizeof(int))));
    ASSERT_TRUE(kept);
  }
  EXPECT_EQ(released, 1);

  int *taken;
  {
    Owned<int, count_release> handed(static_cast<int *>(kest_malloc(sizeof(int))));
    ASSERT_TRUE(handed);
    taken = handed.take();
    EXPECT_FALSE(handed);
    EXPECT_EQ(handed.get(), nullptr);
  }
  EXPECT_EQ(released, 1);
  kest_free(taken);

  // A reset releases what was held and holds the new one.
  {
    Owned<int, count_release> swapped(static_cast<int *>(kest_malloc(sizeof(int))));
    swapped.reset(static_cast<int *>(kest_malloc(sizeof(int))));
    EXPECT_EQ(released, 2);
  }
  EXPECT_EQ(released, 3);

  // Nothing held, nothing released.
  { Owned<int, count_release> empty; }
  EXPECT_EQ(released, 3);
}

}  // namespace
