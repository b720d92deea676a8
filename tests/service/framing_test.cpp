// How vod-service reads where a request's body ends, spoken to over raw loopback sockets: every
// framing a proxy in front of it could read another way is refused with 400 and a close, and the
// framings a client may use are served.
#include <gtest/gtest.h>

#include <string>

#include "client_socket.h"
#include "upload_steps.h"

namespace {

using namespace service_test;
using namespace std::chrono_literals;

struct framing_case {
    const char* name;
    const char* request;  // sent in one write, then the client only reads
    const char* status;   // how the answer's status line starts
    bool closes;          // the answer says Connection: close
};

std::ostream& operator<<(std::ostream& out, const framing_case& c) {
    return out << c.name;
}

class VodServiceFraming : public ::testing::TestWithParam<framing_case> {};

TEST_P(VodServiceFraming, AmbiguousFramingIsRefusedAndTheRestServed) {
    const framing_case& c = GetParam();
    static VodServiceProcess service;
    ClientSocket client(service.port());
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send(c.request));
    // A keep-alive answer leaves the connection open: the read ends at the limit then.
    const std::string answer = client.read_to_end(c.closes ? 5000ms : 500ms);
    EXPECT_EQ(answer.rfind(c.status, 0), 0u) << answer;
    EXPECT_EQ(answer.find("Connection: close\r\n") != std::string::npos, c.closes) << answer;
    // What a refused request carried is never read as a request of its own.
    EXPECT_EQ(answer.find("HTTP/1.1", 1), std::string::npos) << answer;
}

INSTANTIATE_TEST_SUITE_P(
    Requests, VodServiceFraming,
    ::testing::Values(
        framing_case{"ChunkedThenGzipBeforeALength",
                     "POST /discard HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\n"
                     "Content-Length: 30\r\n\r\n"
                     "5\r\nhello\r\n0\r\n\r\nGET /files/x HTTP/1.1\r\nHost: x\r\n\r\n",
                     "HTTP/1.1 400", true},
        framing_case{"ChunkedThenGzipAfterALength",
                     "POST /discard HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n"
                     "Transfer-Encoding: chunked, gzip\r\n\r\nhello",
                     "HTTP/1.1 400", true},
        framing_case{"ChunkedBeforeALength",
                     "POST /discard HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
                     "Content-Length: 5\r\n\r\n0\r\n\r\n",
                     "HTTP/1.1 400", true},
        framing_case{"ChunkedAfterALength",
                     "POST /discard HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n"
                     "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
                     "HTTP/1.1 400", true},
        framing_case{"AnotherCodingLast",
                     "POST /discard HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\nhello",
                     "HTTP/1.1 400", true},
        framing_case{"ChunkedTwice",
                     "POST /discard HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
                     "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
                     "HTTP/1.1 400", true},
        framing_case{"NoHostInHttp11", "GET /files/none HTTP/1.1\r\n\r\n", "HTTP/1.1 400", true},
        framing_case{"TwoHosts", "GET /files/none HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n",
                     "HTTP/1.1 400", true},
        framing_case{"ChunkSizePastSixtyFourBits",
                     "POST /discard HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                     "10000000000000005\r\nhello\r\n0\r\n\r\n",
                     "HTTP/1.1 400", true},
        framing_case{"ChunkSizeNotHex",
                     "POST /discard HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                     "5z\r\nhello\r\n0\r\n\r\n",
                     "HTTP/1.1 400", true},
        // What a client may send is served as before.
        framing_case{"Chunked",
                     "POST /discard HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                     "5\r\nhello\r\n0\r\n\r\n",
                     "HTTP/1.1 200", false},
        framing_case{"ALength",
                     "POST /discard HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello",
                     "HTTP/1.1 200", false},
        framing_case{"NoHostInHttp10", "POST /discard HTTP/1.0\r\nContent-Length: 0\r\n\r\n",
                     "HTTP/1.1 200", true}),
    [](const ::testing::TestParamInfo<framing_case>& info) { return info.param.name; });

}  // namespace
