/*
 * Checks what the exception types report through what(), message() and description(), and how they
 * behave when copied, assigned and caught. description() puts "ERROR: " in front of the message,
 * so an exception without a message still yields the bare prefix. The checks use base-class
 * pointers and references as well as concrete types, since that is how a handler sees these
 * objects.
 */
#include "base/exceptions.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace qcp = quilloncloudpublish;

namespace {

TEST(ExceptionsTest, BaseExceptionIsEmpty) {
    const qcp::base_exception e;
    EXPECT_STREQ(e.what(), "");
    EXPECT_EQ(e.message(), "");
    EXPECT_EQ(e.description(), "ERROR: ");
}

TEST(ExceptionsTest, EachKindReportsItsMessageWithoutLocation) {
    // Held through simple_exception, so the checks below reach the other kinds by the interface of
    // their base.
    const std::unique_ptr<qcp::simple_exception> kinds[] = {
        std::make_unique<qcp::simple_exception>("thread::run() can be call only once."),
        std::make_unique<qcp::memory_exception>("Out of memory."),
        std::make_unique<qcp::stream_exception>("Stream read error."),
        std::make_unique<qcp::file_exception>("/tmp/f", EIO, "Error setting file stream size."),
    };
    for (const auto& e : kinds) {
        const std::string message = e->message();
        EXPECT_STREQ(e->what(), message.c_str());
        EXPECT_EQ(e->description(), "ERROR: " + message);
        // With no source location given, the file is empty and the line is -1, which no real line
        // can be.
        EXPECT_EQ(e->source_file(), "");
        EXPECT_EQ(e->source_line(), -1);
    }
}

TEST(ExceptionsTest, NullMessageIsEmpty) {
    // A null text must become an empty one; building a std::string straight from nullptr is
    // undefined.
    const qcp::simple_exception e(nullptr);
    EXPECT_STREQ(e.what(), "");
    EXPECT_EQ(e.description(), "ERROR: ");
}

TEST(ExceptionsTest, FileExceptionDefaultsToSystemText) {
    const qcp::file_exception e("/data/x.bin", ENOENT);
    // No text is passed here, so the message falls back to the system's text for the code.
    EXPECT_EQ(e.message(), std::strerror(ENOENT));
    EXPECT_EQ(e.file_name(), "/data/x.bin");
    EXPECT_EQ(e.error_code(), ENOENT);
    EXPECT_EQ(qcp::error_text(ENOENT), std::strerror(ENOENT));
    EXPECT_FALSE(qcp::error_text(EACCES).empty());
}

TEST(ExceptionsTest, CopiesReportTheSame) {
    const qcp::file_exception original("/f", EIO, "Error setting file stream size.");
    original.what();  // fill the cache before copying
    const qcp::file_exception copy = original;
    EXPECT_STREQ(copy.what(), original.what());
    EXPECT_EQ(copy.message(), original.message());
    EXPECT_EQ(copy.description(), original.description());
    EXPECT_EQ(copy.file_name(), "/f");
    EXPECT_EQ(copy.error_code(), EIO);

    qcp::memory_exception assigned("other");
    assigned = qcp::memory_exception("Out of memory.");
    EXPECT_STREQ(assigned.what(), "Out of memory.");
}

TEST(ExceptionsTest, CaughtThroughTheStandardBase) {
    try {
        qcp::throw_simple_exception("semaphore object init error.");
        FAIL() << "did not throw";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "semaphore object init error.");
        // The object must keep its type on the way out of the helper, not be sliced to a base.
        EXPECT_NE(dynamic_cast<const qcp::simple_exception*>(&e), nullptr);
    }
    try {
        throw qcp::memory_exception("Out of memory.");
    } catch (const qcp::base_exception& e) {
        EXPECT_EQ(e.description(), "ERROR: Out of memory.");
    }
}

}  // namespace
