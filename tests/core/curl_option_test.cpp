// Options libcurl refuses are failures with a name, never silently missing protections.
#include "net/curl_option.h"

#include <gtest/gtest.h>

#include "qcp_common/c_handles.h"

using namespace quilloncloudpublish;

// Each refused call must throw curl_option_error with a text that starts with the expected prefix.
// What libcurl adds after it is printed on a mismatch but not compared, so its wording may differ.
TEST(CurlOption, ARefusedOptionIsAnErrorThatNamesIt) {
    curl_easy_ptr handle(curl_easy_init());
    ASSERT_TRUE(handle);
    const struct {
        const char* name;
        std::function<void()> set;
        const char* expected;
    } cases[] = {
        {"unknown protocol list",
         [&] { set_option(handle.get(), CURLOPT_PROTOCOLS_STR, "http,no-such-protocol"); },
         "libcurl refused the option CURLOPT_PROTOCOLS_STR: "},
        {"option libcurl does not know",
         [&] { set_option(handle.get(), static_cast<CURLoption>(99999), 1L); },
         "libcurl refused the option option 99999: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            c.set();
            ADD_FAILURE() << "accepted";
        } catch (const curl_option_error& e) {
            // rfind limited to position 0 can match only at the very start: 0 means the text
            // begins with the prefix, npos that it does not.
            EXPECT_EQ(std::string(e.what()).rfind(c.expected, 0), 0u) << e.what();
        }
    }
    EXPECT_NO_THROW(set_option(handle.get(), CURLOPT_PROTOCOLS_STR, "http,https"));
    EXPECT_TRUE(try_set_option(handle.get(), CURLOPT_NOSIGNAL, 1L));
    // The same refusal that makes set_option throw comes back here as a plain false.
    EXPECT_FALSE(try_set_option(handle.get(), static_cast<CURLoption>(99999), 1L));
}
