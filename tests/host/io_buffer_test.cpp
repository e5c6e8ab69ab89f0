// SPDX-License-Identifier: GPL-2.0-or-later
// A session buffer costs resident memory only for the pages written into it, and gives
// them back to the system when it goes.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "host/io_buffer.h"

namespace vornd {
namespace {

constexpr size_t page = 4096;

// How many pages of [block, block + bytes) are resident; -1 when the range is not
// mapped at all (given back to the system).
long resident_pages(const unsigned char* block, size_t bytes)
{
    std::vector<unsigned char> in_core((bytes + page - 1) / page);
    if (::mincore(const_cast<unsigned char*>(block), bytes, in_core.data()) != 0) return -1;
    long n = 0;
    for (unsigned char c : in_core) n += c & 1;
    return n;
}

TEST(IoBuffer, OnlyWrittenPagesAreResidentAndAllGoBack)
{
    constexpr size_t bytes = 32 * 1024 + 2;  // what a session asks for
    {
        // An earlier session's buffer, filled and freed: blocks reused from an
        // allocator's arena would give the next session these pages resident.
        io_buffer earlier(bytes);
        std::fill(earlier.begin(), earlier.end(), 0x55);
    }
    std::optional<io_buffer> buffer(std::in_place, bytes);
    const unsigned char* block = buffer->data();
    ASSERT_EQ(reinterpret_cast<uintptr_t>(block) % page, 0u);
    EXPECT_EQ(resident_pages(block, bytes), 0) << "sizing touches no page";

    for (size_t at = 0; at < 3 * page; at += page) (*buffer)[at] = static_cast<unsigned char>(at / page + 1);
    EXPECT_EQ(resident_pages(block, bytes), 3) << "only the pages written are resident";
    EXPECT_EQ((*buffer)[page * 2], 3);

    buffer.reset();
    EXPECT_EQ(resident_pages(block, bytes), -1) << "freed pages go back to the system";
}

TEST(IoBuffer, KeepsItsBytesWhenItGrows)
{
    io_buffer buffer(10);
    for (int i = 0; i < 10; ++i) buffer[i] = static_cast<unsigned char>(i * 3);
    buffer.resize(100000);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(buffer[i], i * 3);
}

}  // namespace
}  // namespace vornd
