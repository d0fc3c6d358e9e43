/*
 * Sends one signal through an authenticated in-process pair and pumps both ends until the server
 * pops it, checking that the first serial given out, 1, and the member name survive the trip.
 */
#include <gtest/gtest.h>

#include "kest/connection.h"
#include "kest/kest-message.h"
#include "tests/support/connection-pair.h"

using kest_test::ConnectionPair;

TEST(ConnectionSmoke, SendAndReceive) {
  ConnectionPair pair;
  ASSERT_TRUE(kest_test::make_authenticated_pair(&pair));
  KestMessage *signal = kest_message_new_signal("/a", "org.example.I", "S");
  ASSERT_NE(signal, nullptr);
  uint32_t serial = 0;
  ASSERT_TRUE(kest_connection_send(pair.client, signal, &serial));
  EXPECT_EQ(serial, 1u);
  // The queue keeps its own reference, so the test can drop this one before delivery.
  kest_message_unref(signal);
  KestMessage *received = nullptr;
  ASSERT_TRUE(kest_test::pump_until(pair, [&] {
    received = kest_connection_pop_message(pair.server);
    return received != nullptr;
  }));
  EXPECT_STREQ(kest_message_get_member(received), "S");
  EXPECT_EQ(kest_message_get_serial(received), 1u);
  kest_message_unref(received);
  kest_test::close_pair(&pair);
}
