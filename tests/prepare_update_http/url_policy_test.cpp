#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include <memory_resource>
#include <optional>
#include <string>
#include <vector>

#include "extractor/prepare_update_http/artifact_url.h"
#include "extractor/prepare_update_http/checked_uri.h"
#include "extractor/prepare_update_http/counted_reader.h"
#include "extractor/prepare_update_http/download_context.h"
#include "support/temp_dir.h"

namespace {

using base::Error;
using prepare_update_http::checkedUri;

struct PolicyRow {
    std::string url;
    std::optional<Error> error;  // nothing: accepted
    std::string requested = {};  // the URL as requested, when it differs from url
};

TEST(UrlPolicy, AcceptsAndRefusesInOrder) {
    const std::string longHost(8192 - 8, 'a');
    const std::vector<PolicyRow> rows = {
        {"https://updates.example/app", std::nullopt},
        {"https://updates.example:8443/a/b?x=1", std::nullopt},  // a query passes the policy
        {"https://updates.example:/a", std::nullopt},             // an empty port is no port
        {"https://" + longHost, std::nullopt},                    // exactly 8,192 bytes
        {"https://" + longHost + "a", Error::InvalidUpdateUrl},  // 8,193 bytes
        {"http://localhost:8080/x", std::nullopt, "http://127.0.0.1:8080/x"},
        {"http://LocalHost/x", std::nullopt, "http://127.0.0.1/x"},
        {"https://LOCALHOST:9/x", std::nullopt, "https://127.0.0.1:9/x"},
        {"http://127.0.0.1:9000/", std::nullopt},
        {"http://127.255.3.4/", std::nullopt},
        {"http://[::1]:8080/", std::nullopt},
        {"http://[0:0:0:0:0:0:0:1]/", std::nullopt},
        {"http://10.0.0.1/", Error::InsecureUpdateUrl},
        {"http://192.168.1.1/", Error::InsecureUpdateUrl},
        {"http://128.0.0.1/", Error::InsecureUpdateUrl},
        {"http://[::2]/", Error::InsecureUpdateUrl},
        {"http://[::ffff:127.0.0.1]/", Error::InsecureUpdateUrl},
        {"http://updates.example/", Error::InsecureUpdateUrl},
        {"http://localhost.example/", Error::InsecureUpdateUrl},
        {"http://127.1/", Error::InsecureUpdateUrl},  // not an IPv4 literal
        {"HTTPS://updates.example/", Error::InsecureUpdateUrl},
        {"Http://127.0.0.1/", Error::InsecureUpdateUrl},
        {"ftp://updates.example/", Error::InsecureUpdateUrl},
        {"file://localhost/etc/passwd", Error::InsecureUpdateUrl},
        {"", Error::InvalidUpdateUrl},
        {"https://updates.example/a b", Error::InvalidUpdateUrl},
        {"https://updates.example/a\\b", Error::InvalidUpdateUrl},
        {"https://updates.example/\x7f", Error::InvalidUpdateUrl},
        {"https://updates.example/\x01", Error::InvalidUpdateUrl},
        {"https://updates.example/\xc3\xa9", Error::InvalidUpdateUrl},
        {"://updates.example/", Error::InvalidUpdateUrl},
        {"1https://updates.example/", Error::InvalidUpdateUrl},
        {"ht_tp://updates.example/", Error::InvalidUpdateUrl},
        {"updates.example/path", Error::InvalidUpdateUrl},
        {"https://user@updates.example/", Error::InvalidUpdateUrl},
        {"https://user:secret@updates.example/", Error::InvalidUpdateUrl},
        {"https://@updates.example/", Error::InvalidUpdateUrl},
        {"https://updates.example/#part", Error::InvalidUpdateUrl},
        {"https://updates.example/#", Error::InvalidUpdateUrl},
        {"https://updates.example:0/", Error::InvalidUpdateUrl},
        {"https://updates.example:000/", Error::InvalidUpdateUrl},
        {"https://updates.example:65536/", Error::InvalidUpdateUrl},
        {"https://updates.example:12a/", Error::InvalidUpdateUrl},
        {"https:///path", Error::InvalidUpdateUrl},
        {"https:path", Error::InvalidUpdateUrl},
        {"https://upd%61tes.example/", Error::InvalidUpdateUrl},
        {"https://[fe80::1%25en0]/", Error::InvalidUpdateUrl},
        {"https://updates.example/{x}", Error::InvalidUpdateUrl},
        // Syntax errors come before the scheme rule.
        {"ftp://user@host/", Error::InvalidUpdateUrl},
        {"http://10.0.0.1/#x", Error::InvalidUpdateUrl},
    };
    for (const PolicyRow& row : rows) {
        SCOPED_TRACE(row.url.substr(0, 80));
        auto accepted = checkedUri(row.url);
        if (row.error) {
            ASSERT_FALSE(accepted.has_value());
            EXPECT_EQ(base::name(accepted.error()), base::name(*row.error));
            continue;
        }
        ASSERT_TRUE(accepted.has_value()) << base::name(accepted.error());
        EXPECT_EQ(accepted->text, row.requested.empty() ? row.url : row.requested);
    }
}

TEST(UrlPolicy, ReportsSchemeHostAndPort) {
    auto accepted = checkedUri("http://[::1]:8080/a");
    ASSERT_TRUE(accepted.has_value());
    EXPECT_EQ(accepted->scheme, "http");
    EXPECT_EQ(accepted->host, "[::1]");
    EXPECT_EQ(accepted->port, 8080);
    auto plain = checkedUri("https://Updates.Example/a");
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(plain->host, "Updates.Example");
    EXPECT_FALSE(plain->port.has_value());
}

TEST(RedirectResolution, ResolvesReferencesAgainstTheCurrentUrl) {
    struct Row {
        std::string location;
        std::string resolved;  // empty: InvalidUpdateRedirect
    };
    const std::string base = "https://a.example:8443/dir/file?x=1";
    const std::vector<Row> rows = {
        {"https://b.example/new", "https://b.example/new"},
        {"/root", "https://a.example:8443/root"},
        {"other", "https://a.example:8443/dir/other"},
        {"../up?q=2", "https://a.example:8443/up?q=2"},
        {"//c.example/x", "https://c.example/x"},
        {"?only=query", "https://a.example:8443/dir/file?only=query"},
        {"", ""},
        {"/a b", ""},
        {"/a\\b", ""},
        {"/\x7f", ""},
        {"/" + std::string(8192, 'a'), ""},
        {"http://[::1", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.location);
        auto resolved = prepare_update_http::resolveRedirect(base, row.location);
        if (row.resolved.empty()) {
            ASSERT_FALSE(resolved.has_value());
            EXPECT_EQ(base::name(resolved.error()), "InvalidUpdateRedirect");
            continue;
        }
        ASSERT_TRUE(resolved.has_value());
        EXPECT_EQ(*resolved, row.resolved);
    }
}

TEST(ArtifactUrl, EncodesTheNameAndDropsTrailingSlashes) {
    auto* allocator = std::pmr::new_delete_resource();
    const std::string id = "0123456789abcdef0123456789abcdef";
    for (std::string base : {"https://u.example/updates", "https://u.example/updates/", "https://u.example/updates///"}) {
        SCOPED_TRACE(base);
        auto url = prepare_update::artifactUrl(allocator, base, "stable-macos-arm64-abc.patch", id);
        ASSERT_TRUE(url.has_value());
        EXPECT_EQ(std::string_view(*url), "https://u.example/updates/stable-macos-arm64-abc.patch?cache=" + id);
    }
    auto encoded = prepare_update::artifactUrl(allocator, "https://u.example", "a b~c.d_e-f/g%h?\xff", id);
    ASSERT_TRUE(encoded.has_value());
    EXPECT_EQ(std::string_view(*encoded), "https://u.example/a%20b~c.d_e-f%2Fg%25h%3F%FF?cache=" + id);
}

// A body that hands out a fixed text in pieces of at most `piece` bytes, then fails or ends.
class PieceReader final : public platform::ByteReader {
public:
    PieceReader(std::string text, std::size_t piece, std::optional<Error> failure = std::nullopt)
        : m_text(std::move(text)), m_piece(piece), m_failure(failure) {}
    base::Result<std::size_t> read(std::span<std::uint8_t> buffer) override {
        ++reads;
        if (m_position == m_text.size()) {
            if (m_failure)
                return base::fail(*m_failure);
            return 0;
        }
        std::size_t n = std::min({buffer.size(), m_piece, m_text.size() - m_position});
        std::memcpy(buffer.data(), m_text.data() + m_position, n);
        m_position += n;
        return n;
    }
    int reads = 0;

private:
    std::string m_text;
    std::size_t m_piece;
    std::size_t m_position = 0;
    std::optional<Error> m_failure;
};

std::string readAllFrom(platform::ByteReader& reader, std::size_t chunk, base::Result<void>* status) {
    std::string out;
    std::vector<std::uint8_t> buffer(chunk);
    for (;;) {
        auto n = reader.read(buffer);
        if (!n) {
            *status = base::fail(n.error());
            return out;
        }
        if (*n == 0) {
            *status = base::ok();
            return out;
        }
        out.append(reinterpret_cast<const char*>(buffer.data()), *n);
    }
}

TEST(CountedReader, CountsUpToTheLimitAndRemembersWhatStoppedIt) {
    auto* allocator = std::pmr::new_delete_resource();
    const std::string text = "0123456789abcdefghijklmnopqrstuvwxyz";
    {
        PieceReader body(text, 7);
        prepare_update_http::CountedReader counted(allocator, body, text.size());
        base::Result<void> status;
        EXPECT_EQ(readAllFrom(counted, 5, &status), text);
        EXPECT_TRUE(status.has_value());
        EXPECT_EQ(counted.count(), text.size());
        EXPECT_FALSE(counted.error().has_value());
    }
    {
        // The piece that would cross the limit is refused whole; the error stays.
        PieceReader body(text, 7);
        prepare_update_http::CountedReader counted(allocator, body, text.size() - 1);
        base::Result<void> status;
        EXPECT_EQ(readAllFrom(counted, 100, &status), text.substr(0, 35));
        ASSERT_FALSE(status.has_value());
        EXPECT_EQ(base::name(status.error()), "UpdateDownloadTooLarge");
        EXPECT_EQ(counted.count(), 35u);
        EXPECT_EQ(counted.error(), Error::UpdateDownloadTooLarge);
        int readsBefore = body.reads;
        std::uint8_t byte;
        auto again = counted.read({&byte, 1});
        ASSERT_FALSE(again.has_value());
        EXPECT_EQ(again.error(), Error::UpdateDownloadTooLarge);
        EXPECT_EQ(body.reads, readsBefore);
    }
    {
        PieceReader body(text, 100, Error::ConnectionResetByPeer);
        prepare_update_http::CountedReader counted(allocator, body);
        EXPECT_FALSE(counted.drain().has_value());
        EXPECT_EQ(counted.error(), Error::ConnectionResetByPeer);
        EXPECT_EQ(counted.count(), text.size());
    }
}

// Write failures come from the I/O context.
class FailingWrites final : public platform::IoContext {
public:
    base::Result<void> writeAll(int, std::span<const std::uint8_t>) override { return base::fail(Error::NoSpaceLeft); }
};

TEST(PatchFileConsumer, WritesTheWholeBodyAndReportsFailures) {
    testing_support::TempDir dir;
    std::string text;
    for (int i = 0; i < 200'000; ++i)
        text.push_back(static_cast<char>(i * 7));
    auto& io = platform::IoContext::process();
    {
        platform::UniqueFd out(::open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        PieceReader body(text, 1000);
        prepare_update_http::download::Context context{io, out.get()};
        ASSERT_TRUE(context.consume(body).has_value());
    }
    EXPECT_EQ(testing_support::readFile(dir / "out"), text);

    PieceReader failingBody(text, 1000, Error::TruncatedUpdateDownload);
    FailingWrites failing;
    PieceReader body(text, 1000);
    prepare_update_http::download::Context writeFailure{failing, 0};
    auto written = writeFailure.consume(body);
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error(), Error::NoSpaceLeft);

    testing_support::TempDir other;
    platform::UniqueFd out(::open((other / "out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    prepare_update_http::download::Context context{io, out.get()};
    auto read = context.consume(failingBody);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), Error::TruncatedUpdateDownload);
}

}  // namespace
