// The test suite of RFC 1321 (appendix A.5), which every MD5 of ours is held against: the
// engine's paired digest and the service's own, each on its own side.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace qcp_test {

// Each message with its digest in lower-case hexadecimal.
inline std::vector<std::pair<std::string, std::string>> rfc1321_vectors() {
    std::string eighty_digits;
    for (int i = 0; i < 8; ++i)
        eighty_digits += "1234567890";
    return {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {eighty_digits, "57edf4a22be3c955ac49da2e2107b67a"},
    };
}

}  // namespace qcp_test
