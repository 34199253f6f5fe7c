// What the WHOAMI and GETFILE tests share: the boot-parameter file of the
// test clients, a fixture that points the settings at it, and a call of
// each procedure with plain arguments.
#pragma once

#include <arpa/inet.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

#include "bootparam_xdr.hpp"
#include "getfile.hpp"
#include "settings.hpp"
#include "test_support.hpp"
#include "trace.hpp"
#include "whoami.hpp"

namespace disklessd_test {

using namespace disklessd;

inline std::string dotted(const bp_address& a)
{
    unsigned char raw[4];
    load_ip_addr(a, raw);
    return format_dotted(raw);
}

inline std::string own_domain()
{
    std::array<char, 256> name{};
    if (getdomainname(name.data(), 255) != 0) {
        return "";
    }
    return name.data();
}

inline std::string longest_path()
{
    return "/" + std::string(790, 'p');
}

inline const std::string params =
    "# boot parameters of the test clients\n"
    "client1 root=server1:/export/root/client1 swap=server1:/export/swap/client1 "
    "colons=srv:/a:b emptypath=server1: noserver=:/export/x nocolon=server1 ghost=ghost:/x "
    "long=" +
    std::string(256, 'a') + ":/p fits=" + longest_name() +
    ":/q "
    // The value buffer holds 799 characters: with "server1:" a path of 791.
    "pathfits=server1:" +
    longest_path() + " pathlong=server1:" + longest_path() +
    "x\n"
    "client2.test.example dump=nocolon\n"
    "nofile.test.example dump=server1:" +
    longest_path() + "x\n" +
    // A client named with 255 characters, and one whose name is its first 254.
    longest_name() + " root=server1:/export/root/long\n" + longest_name().substr(0, 254) +
    " root=server1:/export/root/prefix\n";

class Procedures : public testing::Test {
protected:
    void SetUp() override
    {
        daemon_settings = daemon_settings_t{};
        daemon_settings.params_file = file.path();
        inet_aton("198.18.0.1", &daemon_settings.configured_router);
    }
    temp_file file{params};
};

inline bp_whoami_res* whoami(const char* address)
{
    in_addr a{};
    inet_aton(address, &a);
    unsigned char raw[4];
    std::memcpy(raw, &a, 4);
    bp_whoami_arg arg{};
    store_ip_addr(arg.client_address, raw);
    return answer_whoami(&arg, nullptr);
}

inline bp_getfile_res* getfile(const char* client, const char* file_id)
{
    std::string name = client;
    std::string id = file_id;
    bp_getfile_arg arg{name.data(), id.data()};
    return answer_getfile(&arg, nullptr);
}

}  // namespace disklessd_test
