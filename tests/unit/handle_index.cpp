// The open-handle index grows with the list: past its first size, when a
// larger table cannot be had (the list is walked until one can), and with two
// handles of one file name, of which the newest is found.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/alloc_seam.hpp"
#include "modules/handle_index.hpp"
#include "modules/handle_record.hpp"
#include "state.hpp"
#include "vemi.h"

namespace {

struct Records {
  std::vector<qx_dlhandle *> linked;

  static qx_dlhandle *make(const std::string &filename) {
    qx_dlhandle *handle = vemi::new_handle_record().release();
    handle->info.filename = qx__strdup(filename.c_str());
    return handle;
  }
  qx_dlhandle *link(qx_dlhandle *handle) {
    vemi::link_open_handle(handle);
    linked.push_back(handle);
    return handle;
  }
  qx_dlhandle *link(const std::string &filename) { return link(make(filename)); }
  void unlink(std::size_t i) {
    vemi::unlink_open_handle(linked[i]);
    vemi::free_handle_record(linked[i]);
    linked[i] = nullptr;
  }
  ~Records() {
    for (std::size_t i = 0; i < linked.size(); ++i)
      if (linked[i] != nullptr)
        unlink(i);
  }
  // Every linked handle is found by name and by address.
  void expect_found() const {
    for (qx_dlhandle *handle : linked)
      if (handle != nullptr) {
        ASSERT_EQ(vemi::find_open_handle(handle->info.filename), handle);
        ASSERT_TRUE(vemi::is_open_handle(handle));
      }
  }
};

std::string name(std::size_t i) { return "/m/" + std::to_string(i) + QX_MODULE_EXT; }

TEST(HandleIndex, GrowsPastItsFirstSize) {
  Records records;
  records.link(name(0));
  const unsigned first = vemi::open_handle_index_capacity();
  ASSERT_GT(first, 0u);
  const std::size_t n = 10 * first;
  for (std::size_t i = 1; i < n; ++i)
    records.link(name(i));
  EXPECT_GE(vemi::open_handle_index_capacity(), 2 * n);
  records.expect_found();

  // A second handle of one name, linked last, is the one found; once it goes
  // the first is found again.
  qx_dlhandle *older = records.linked[3];
  qx_dlhandle *newer = records.link(name(3));
  EXPECT_EQ(vemi::find_open_handle(name(3).c_str()), newer);
  records.unlink(records.linked.size() - 1);
  EXPECT_EQ(vemi::find_open_handle(name(3).c_str()), older);

  // Every other handle closed: the others are still found, the closed ones not.
  std::vector<qx_dlhandle *> closed;
  for (std::size_t i = 0; i < n; i += 2) {
    closed.push_back(records.linked[i]);
    records.unlink(i);
  }
  records.expect_found();
  for (std::size_t i = 0; i < n; i += 2)
    EXPECT_EQ(vemi::find_open_handle(name(i).c_str()), nullptr);

  for (std::size_t i = 1; i < n; i += 2)
    records.unlink(i);
  EXPECT_EQ(vemi::state.open_handles, nullptr);
  EXPECT_EQ(vemi::open_handle_index_capacity(), 0u);
}

TEST(HandleIndex, AFailedGrowthWalksTheListUntilAGrowthSucceeds) {
  Records records;
  records.link(name(0));
  const unsigned first = vemi::open_handle_index_capacity();
  for (std::size_t i = 1; i < first / 2; ++i)
    records.link(name(i));
  ASSERT_EQ(vemi::open_handle_index_capacity(), first);

  // The growth is the one allocation of the link.
  qx_dlhandle *record = Records::make(name(first / 2));
  vemi::seam::reset();
  vemi::seam::fail_nth(1);
  records.link(record);
  EXPECT_EQ(vemi::seam::failures(), 1u);
  vemi::seam::reset();
  EXPECT_EQ(vemi::open_handle_index_capacity(), 0u);
  records.expect_found();
  EXPECT_FALSE(vemi::is_open_handle(reinterpret_cast<qx_dlhandle *>(&records)));
  EXPECT_EQ(vemi::find_open_handle("/m/none"), nullptr);

  records.link(name(first / 2 + 1));
  EXPECT_GE(vemi::open_handle_index_capacity(), 2 * first);
  records.expect_found();
}

} // namespace
