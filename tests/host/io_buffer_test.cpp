// A session buffer costs resident memory only for the pages written into it, and gives
// them back to the system when it goes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <optional>

#include "host/io_buffer.h"

namespace vornd {
namespace {

long resident_kib()
{
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

TEST(IoBuffer, OnlyWrittenPagesAreResidentAndAllGoBack)
{
    constexpr size_t bytes = 64 << 20;
    const long before = resident_kib();
    std::optional<io_buffer> buffer(std::in_place, bytes);
    EXPECT_LT(resident_kib() - before, 4 * 1024) << "sizing touches no page";

    for (size_t at = 0; at < bytes / 2; at += 4096) (*buffer)[at] = static_cast<unsigned char>(at >> 12);
    const long filled = resident_kib() - before;
    EXPECT_GT(filled, 30 * 1024);
    EXPECT_LT(filled, 36 * 1024) << "the pages never written stay free";
    EXPECT_EQ((*buffer)[4096 * 7], 7);

    buffer.reset();
    EXPECT_LT(resident_kib() - before, 4 * 1024) << "freed pages go back to the system";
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
