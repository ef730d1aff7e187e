// A fixture for engine tests against one real server per address family
// (127.0.0.1 and ::1), shared by every test of a suite: started before its
// first test, stopped after its last. Each test skips when the server's
// program is missing and fails when either server did not start.
//
//   class Peer : public xfer::ServerPairTest<atftpd::Server, atftpd::Options> {};
//   TEST_F(Peer, X) { auto &srv = server(true); ... }
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "xfer.h"

namespace xfer {

template <class Server, class Options> class ServerPairTest : public EngineTest {
protected:
    static void SetUpTestSuite()
    {
        v4_ = std::make_unique<Server>();
        Options six;
        six.ipv6 = true;
        v6_ = std::make_unique<Server>(six);
    }
    static void TearDownTestSuite()
    {
        v4_.reset();
        v6_.reset();
    }
    // The base first: its TearDown runs after a skip too.
    void SetUp() override
    {
        EngineTest::SetUp();
        if (v4_->missing()) GTEST_SKIP() << v4_->error();
        ASSERT_TRUE(v4_->started()) << v4_->error();
        ASSERT_TRUE(v6_->started()) << v6_->error();
    }
    static Server &server(bool v6) { return v6 ? *v6_ : *v4_; }

    static inline std::unique_ptr<Server> v4_, v6_;
};

} // namespace xfer
