/*
 * Checks that read_file returns a file's bytes unchanged and reports a missing path and a
 * directory as two different error codes, all inside a randomly named temporary directory.
 */
#include "core/fs.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <random>

namespace fs = std::filesystem;

TEST(ReadFile, WholeContentAndErrors) {
    std::random_device rd;
    const fs::path dir = fs::temp_directory_path() / ("velk-fs-" + std::to_string(rd()));
    fs::create_directories(dir);

    // Larger than one read buffer, with NUL and non-UTF-8 bytes kept as they are.
    std::string content(40000, 'x');
    // The NUL near the start catches a read that treats content as a C string; index 39999 is the
    // last byte.
    content[5] = '\0';
    content[39999] = '\xff';
    { std::ofstream(dir / "f", std::ios::binary) << content; }
    auto read = velk::core::read_file(dir / "f");
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(*read, content);

    auto missing = velk::core::read_file(dir / "missing");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);

    auto directory = velk::core::read_file(dir);
    ASSERT_FALSE(directory.has_value());
    EXPECT_EQ(directory.error(), std::errc::is_a_directory);

    fs::remove_all(dir);
}
