// Options libcurl refuses are failures with a name, never silently missing protections.
#include "net/curl_option.h"

#include <gtest/gtest.h>

#include "qcp_common/c_handles.h"

using namespace quilloncloudpublish;

// A refusal's reason must name the option: by its constant when libcurl knows it, as with
// CURLOPT_PROTOCOLS_STR, and by its number when it does not, as with 99999.
TEST(CurlOption, ARefusedOptionIsAFailureThatNamesIt) {
    curl_easy_ptr handle(curl_easy_init());
    ASSERT_TRUE(handle);
    const struct {
        const char* name;
        std::function<result<void>()> set;
        const char* expected;
    } cases[] = {
        {"unknown protocol list",
         [&] { return set_option(handle.get(), CURLOPT_PROTOCOLS_STR, "http,no-such-protocol"); },
         "libcurl refused the option CURLOPT_PROTOCOLS_STR: "},
        {"option libcurl does not know",
         [&] { return set_option(handle.get(), static_cast<CURLoption>(99999), 1L); },
         "libcurl refused the option option 99999: "},
        {"a run of options stops at the first refusal",
         [&] {
             // The third set would be refused too, but with CURLOPT_PROTOCOLS_STR in its reason;
             // expecting 99999 shows that the outcome keeps the first refusal.
             curl_options options(handle.get());
             options.set(CURLOPT_NOSIGNAL, 1L)
                 .set(static_cast<CURLoption>(99999), 1L)
                 .set(CURLOPT_PROTOCOLS_STR, "http,no-such-protocol");
             return options.outcome();
         },
         "libcurl refused the option option 99999: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const result<void> set = c.set();
        EXPECT_FALSE(set) << "accepted";
        // Searching backwards from position 0 can match only at the very start, so whatever
        // follows the colon stays unchecked.
        EXPECT_EQ(set.reason().rfind(c.expected, 0), 0u) << set.reason();
    }
    // The handle that refused a list above takes a valid one, so a refusal leaves it usable.
    EXPECT_TRUE(set_option(handle.get(), CURLOPT_PROTOCOLS_STR, "http,https"));
    curl_options run(handle.get());
    EXPECT_TRUE(run.set(CURLOPT_NOSIGNAL, 1L).set(CURLOPT_PROTOCOLS_STR, "http,https").outcome());
    EXPECT_TRUE(try_set_option(handle.get(), CURLOPT_NOSIGNAL, 1L));
    EXPECT_FALSE(try_set_option(handle.get(), static_cast<CURLoption>(99999), 1L));
}
