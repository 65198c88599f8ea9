/*
 * Runs ResumableFileDownloader against loopback servers: one nginx shared by the suite for correct
 * answers over http and https, and a FaultServer made inside a test that misbehaves in a chosen
 * way and records the Range header of its requests. What links one download to the next is the
 * partial file on disk, since fetch() builds a new downloader for each call. A typical test puts
 * bytes at partial(), calls fetch(), then compares the file with body_, the first progress value
 * with the bytes kept, and ranges() with the requests it expects. The server, body_ and digest_
 * are set up once and only read by the tests, while folder_ and progress_ are new for each test.
 */
#include "Vardel/modelstore/resumable_file_downloader.h"

#include "Vardel/modelstore/model_files.h"
#include "modelstore_test_support.h"

#include <gtest/gtest.h>

#include <curl/curl.h>

#include <sys/mount.h>

#include <cstring>
#include <functional>
#include <mutex>
#include <optional>

namespace vardel {
namespace {

using test::FaultServer;
using Fault = FaultServer::Fault;

// 3145745 bytes: not a multiple of 1024, so the body does not end on a round block, and about
// three times what the 1 MiB file system of the last test can hold.
constexpr std::size_t modelSize = 3 * 1024 * 1024 + 17;

class DownloaderTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The folder has to exist before nginx, whose files lie inside it; teardown deletes the
        // two in the opposite order.
        serverFolder_ = new test::TemporaryFolder();
        nginx_ = new test::NginxServer(serverFolder_->root() / "nginx", true);
        body_ = test::randomBytes(modelSize, 7);
        digest_ = test::sha256Of(body_);
        // Without a running server there is nothing to publish to. SetUp() then skips each test,
        // so a machine without nginx reports skips and not failures.
        if (nginx_->running()) {
            test::writeFile(nginx_->root() / "model.bin", body_);
            test::writeFile(nginx_->root() / "other.bin", test::randomBytes(modelSize, 8));
        }
    }
    static void TearDownTestSuite()
    {
        delete nginx_;
        delete serverFolder_;
        nginx_ = nullptr;
        serverFolder_ = nullptr;
    }
    void SetUp() override
    {
        if (!nginx_->running()) GTEST_SKIP() << "nginx could not be started on the loopback address";
    }

    static ResumableFileDownloader::Configuration loopback()
    {
        // Both settings are needed by the shared fixture: the switch admits http to the loopback
        // address, and the certificate lets the TLS handshake with nginx succeed.
        ResumableFileDownloader::Configuration config;
        config.allowLoopbackHTTP = true;
        config.certificateAuthorityFile = nginx_->certificate();
        return config;
    }

    // Named after digest_ even when fetch() is given another spelling of the digest, so a test
    // always finds its file here. The folder belongs to one test, so no test resumes from the
    // bytes of another.
    std::filesystem::path partial() const { return folder_.root() / "staging" / (digest_ + ".partial"); }

    // Runs a download and records every progress value.
    void fetch(const std::string& url, const std::string& sha256 = digest_, std::stop_token stop = {},
               std::int64_t size = modelSize)
    {
        // Cleared so that progress_.front() is the first report of this call, also when a test
        // fetches twice. The default digest is read from digest_ at each call, after the suite's
        // setup has filled it.
        progress_.clear();
        ResumableFileDownloader downloader(loopback());
        downloader.download(
            url, partial(), size, sha256, [this](std::int64_t bytes) { progress_.push_back(bytes); }, stop);
    }

    // Turns a FileDownloadError into a value that can be compared, with nullopt for success.
    // Exceptions of other types, such as a cancellation, pass through and fail the test, so they
    // cannot be taken for success.
    static std::optional<FileDownloadError> downloadError(const std::function<void()>& run)
    {
        try {
            run();
        } catch (const FileDownloadError& e) {
            return e;
        }
        return std::nullopt;
    }

    static inline test::TemporaryFolder* serverFolder_ = nullptr;
    static inline test::NginxServer* nginx_ = nullptr;
    static inline std::string body_;
    static inline std::string digest_;
    test::TemporaryFolder folder_;
    std::vector<std::int64_t> progress_;
};

TEST_F(DownloaderTest, FreshDownloadFromNginxHoldsThePinnedBytes)
{
    fetch(nginx_->url("model.bin"));
    EXPECT_EQ(test::readFile(partial()), body_);
    // Stops the test before front() and back() could be called on an empty vector, and asks for
    // separate first and last reports.
    ASSERT_GE(progress_.size(), 2u);
    EXPECT_EQ(progress_.front(), 0);
    EXPECT_EQ(progress_.back(), static_cast<std::int64_t>(modelSize));
    EXPECT_TRUE(std::is_sorted(progress_.begin(), progress_.end()));
}

TEST_F(DownloaderTest, PartialFileResumesWithARangeRequestFromNginx)
{
    test::writeFile(partial(), body_.substr(0, 1000000));
    fetch(nginx_->url("model.bin"));
    EXPECT_EQ(test::readFile(partial()), body_);
    // The first report already counts the bytes on disk. A download that started over would report
    // 0 here and still end with the right file, so this line is what proves the resume.
    EXPECT_EQ(progress_.front(), 1000000);
}

TEST_F(DownloaderTest, RangeHeaderAsksForTheRestAndAMatchingAnswerContinues)
{
    FaultServer server(body_, Fault::none);
    test::writeFile(partial(), body_.substr(0, 1000));
    fetch(server.url());
    // The 1000 kept bytes are offsets 0 to 999, so the request has to start at offset 1000. The
    // comparison with a one-element vector also proves that there was only one request.
    EXPECT_EQ(server.ranges(), std::vector<std::string>{"bytes=1000-"});
    EXPECT_EQ(test::readFile(partial()), body_);
}

TEST_F(DownloaderTest, CompleteFileWithTheRightDigestMakesNoRequest)
{
    // A server that answers 404 makes the point twice: had the downloader sent a request, fetch()
    // would have thrown, and ranges() would not be empty.
    FaultServer server(body_, Fault::notFound);
    test::writeFile(partial(), body_);
    fetch(server.url(), asciiLower(digest_));
    EXPECT_TRUE(server.ranges().empty());
    // The single report is the full size, so a caller that shows progress still reaches the end
    // when nothing is transferred.
    EXPECT_EQ(progress_, std::vector<std::int64_t>{static_cast<std::int64_t>(modelSize)});
}

TEST_F(DownloaderTest, UpperCaseDigestMatches)
{
    std::string upper = digest_;
    // The cast to unsigned char is the usual precondition of std::toupper, which is undefined for
    // negative values other than EOF.
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    fetch(nginx_->url("model.bin"), upper);
    EXPECT_EQ(test::readFile(partial()), body_);
}

// A resumed file whose kept bytes were wrong is downloaded once more from the start; a second
// mismatch ends with the integrity error and no file.
TEST_F(DownloaderTest, DigestMismatchAfterResumeRestartsOnceThenFails)
{
    struct Case {
        const char* name;
        std::string kept;    // bytes on disk before the call
        std::string served;  // what the server has
        bool succeeds;
        // The expected requests in order; an empty string stands for a request without a Range
        // header, that is, from the start.
        std::vector<std::string> ranges;
    };
    const std::string damaged = test::randomBytes(1000, 99);
    // With a damaged prefix the joined file fails its digest, so a second request without a range
    // follows. A file of full size is checked on disk first, leaving nothing to ask a range for:
    // its one restart is the only request, and a bad body then ends the call at once.
    const std::vector<Case> cases = {
        {"damaged prefix, good server", damaged, body_, true, {"bytes=1000-", ""}},
        {"damaged prefix, bad server", damaged, test::randomBytes(modelSize, 5), false, {"bytes=1000-", ""}},
        {"complete but wrong, good server", test::randomBytes(modelSize, 3), body_, true, {""}},
        {"complete but wrong, bad server", test::randomBytes(modelSize, 3), test::randomBytes(modelSize, 4), false,
         {""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FaultServer server(c.served, Fault::none);
        // Has to replace what the case before left behind: the first case ends with a complete
        // file, and the second must begin with 1000 bytes for its request to read "bytes=1000-".
        test::writeFile(partial(), c.kept);
        const auto error = downloadError([&] { fetch(server.url()); });
        EXPECT_EQ(server.ranges(), c.ranges);
        if (c.succeeds) {
            EXPECT_FALSE(error.has_value());
            EXPECT_EQ(test::readFile(partial()), body_);
        } else {
            ASSERT_TRUE(error.has_value());
            EXPECT_EQ(*error, FileDownloadError::integrityCheckFailed());
            EXPECT_STREQ(error->what(), "The downloaded file failed its integrity check");
            EXPECT_FALSE(std::filesystem::exists(partial()));
        }
    }
}

TEST_F(DownloaderTest, FaultyServersGiveTheirErrorsAndKeepOrDropThePartialFile)
{
    struct Case {
        const char* name;
        Fault fault;
        std::size_t kept;
        std::optional<FileDownloadError> error;  // none: the download succeeds
        std::optional<std::size_t> left;         // bytes on disk afterwards; none: no file
        std::string description;
    };
    // A server that ignores the range sends the whole body, which has to replace the 1000 bytes;
    // appended to them it would give 3146745. A wrong range start or a 404 says nothing against
    // the kept bytes, so they stay for another source. An announced length beyond modelSize drops
    // the file, whether or not bytes were kept.
    const std::vector<Case> cases = {
        {"server ignores Range", Fault::ignoresRange, 1000, std::nullopt, modelSize, ""},
        {"wrong Content-Range start", Fault::wrongRangeStart, 1000, FileDownloadError::httpStatus(206), 1000,
         "The server returned HTTP 206"},
        {"length announced one byte too long", Fault::overAnnounced, 1000,
         FileDownloadError::exceedsExpectedSize(modelSize), std::nullopt,
         "The server sent more than the expected " + std::to_string(modelSize) + " bytes"},
        {"over-announced from the start", Fault::overAnnounced, 0, FileDownloadError::exceedsExpectedSize(modelSize),
         std::nullopt, ""},
        {"not found", Fault::notFound, 1000, FileDownloadError::httpStatus(404), 1000, "The server returned HTTP 404"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Makes each case independent of the one before, above all the case with kept 0, which
        // writes no file and would otherwise resume from a leftover.
        std::filesystem::remove(partial());
        if (c.kept > 0) test::writeFile(partial(), body_.substr(0, c.kept));
        FaultServer server(body_, c.fault);
        const auto error = downloadError([&] { fetch(server.url()); });
        EXPECT_EQ(error, c.error);
        // An empty description means that the text is not compared, either because the case
        // succeeds or because an earlier row covers the same message.
        if (error && !c.description.empty()) {
            EXPECT_EQ(error->what(), c.description);
        }
        if (c.left) {
            ASSERT_TRUE(std::filesystem::exists(partial()));
            EXPECT_EQ(test::readFile(partial()), body_.substr(0, *c.left));
        } else {
            EXPECT_FALSE(std::filesystem::exists(partial()));
        }
    }
}

TEST_F(DownloaderTest, NotFoundThenTheNextSourceSucceeds)
{
    FaultServer missing(body_, Fault::notFound);
    // A 404 before any byte is stored must not leave anything that hinders the next source; the
    // second fetch() uses the same path.
    EXPECT_EQ(downloadError([&] { fetch(missing.url()); }), FileDownloadError::httpStatus(404));
    fetch(nginx_->url("model.bin"));
    EXPECT_EQ(test::readFile(partial()), body_);
}

TEST_F(DownloaderTest, BodyCutShortKeepsTheBytesAndTheNextSourceResumes)
{
    FaultServer broken(body_, Fault::cutShort);
    // The failure is a DownloadTransportError carrying libcurl's code, which downloadError() does
    // not turn into a value, so it is caught here. CURLE_PARTIAL_FILE is libcurl's code for a body
    // shorter than announced.
    try {
        fetch(broken.url());
        FAIL() << "a body cut short must fail";
    } catch (const DownloadTransportError& e) {
        EXPECT_EQ(e.curlCode(), CURLE_PARTIAL_FILE);
    }
    const auto kept = std::filesystem::file_size(partial());
    EXPECT_GT(kept, 0u);
    EXPECT_LT(kept, modelSize);
    // The kept part must be an exact prefix of the body, because the next request continues at its
    // length without sending those bytes again.
    EXPECT_EQ(test::readFile(partial()), body_.substr(0, kept));
    fetch(nginx_->url("model.bin"));
    EXPECT_EQ(progress_.front(), static_cast<std::int64_t>(kept));
    EXPECT_EQ(test::readFile(partial()), body_);
}

TEST_F(DownloaderTest, PartialFileLargerThanExpectedIsDroppedAndStartsAtZero)
{
    FaultServer server(body_, Fault::none);
    // Five bytes too many, although the first modelSize bytes are right: the file is not cut to
    // size but fetched again, as the request without a range and the first progress value of 0
    // show.
    test::writeFile(partial(), body_ + "extra");
    fetch(server.url());
    EXPECT_EQ(server.ranges(), std::vector<std::string>{""});
    EXPECT_EQ(progress_.front(), 0);
    EXPECT_EQ(test::readFile(partial()), body_);
}

TEST_F(DownloaderTest, OnlyHTTPSAndRedirectsToHTTPSAreFollowed)
{
    // Without the test switch plain http is refused before anything is sent.
    FaultServer plain(body_, Fault::none);
    // The default configuration, without the loopback switch, so even the address of the local
    // server is refused when it is plain http.
    ResumableFileDownloader strict;
    EXPECT_EQ(downloadError([&] { strict.download(plain.url(), partial(), modelSize, digest_, {}); }),
              FileDownloadError::insecureURL());
    EXPECT_TRUE(plain.ranges().empty());
    EXPECT_FALSE(strict.acceptsURL("http://example.com/model.bin"));
    EXPECT_FALSE(strict.acceptsURL("ftp://example.com/model.bin"));
    EXPECT_TRUE(strict.acceptsURL("https://example.com/model.bin"));
    ResumableFileDownloader tests(loopback());
    EXPECT_FALSE(tests.acceptsURL("http://example.com/model.bin"));
    EXPECT_FALSE(tests.acceptsURL("http://10.0.0.1/model.bin"));
    EXPECT_TRUE(tests.acceptsURL("http://127.0.0.1:8080/model.bin"));

    // A redirect to http is refused even to the loopback address.
    FaultServer toPlain(body_, Fault::redirect, nginx_->url("model.bin"));
    // The same nginx address is accepted when it is given directly, as other tests do, so the
    // error here comes from the redirect rule alone.
    EXPECT_EQ(downloadError([&] { fetch(toPlain.url()); }), FileDownloadError::insecureURL());

    // A redirect to https (a CDN-style host, here nginx with TLS) is followed.
    FaultServer toTLS(body_, Fault::redirect, nginx_->tlsURL("model.bin"));
    fetch(toTLS.url());
    EXPECT_EQ(test::readFile(partial()), body_);
}

TEST_F(DownloaderTest, HTTPSFromNginxResumes)
{
    test::writeFile(partial(), body_.substr(0, 123456));
    fetch(nginx_->tlsURL("model.bin"));
    EXPECT_EQ(test::readFile(partial()), body_);
}

// A development build's loopback server is trusted through its own certificate, with nothing else
// of the test switches: without the certificate the same server is refused.
TEST_F(DownloaderTest, ALoopbackCertificateLetsHTTPSFromTheLoopbackServerThrough)
{
    ResumableFileDownloader::Configuration development;
    development.loopbackCertificateAuthorityFile = nginx_->certificate();
    ResumableFileDownloader withCertificate(development);
    EXPECT_FALSE(withCertificate.acceptsURL(nginx_->url("model.bin"))) << "plain http stays refused";
    withCertificate.download(nginx_->tlsURL("model.bin"), partial(), modelSize, digest_, [](std::int64_t) {});
    EXPECT_EQ(test::readFile(partial()), body_);

    // The complete file must go first: with the right digest on disk the next call would return
    // without a request, and no exception would come.
    std::filesystem::remove(partial());
    ResumableFileDownloader plain;
    // The URL itself passes, being https, so the refusal is a transport error from the TLS
    // connection and not insecureURL().
    EXPECT_THROW(plain.download(nginx_->tlsURL("model.bin"), partial(), modelSize, digest_, [](std::int64_t) {}),
                 DownloadTransportError);
}

// Cancelling keeps the bytes; a later call resumes from them. The progress while the slow server
// trickles is thinned to one report per tenth of a second.
TEST_F(DownloaderTest, CancelKeepsTheBytesAndProgressIsThinned)
{
    FaultServer slow(body_, Fault::slow);
    std::stop_source stop;
    std::mutex mutex;
    std::vector<std::pair<std::chrono::steady_clock::time_point, std::int64_t>> reports;
    // Stays empty only when the download ends with DownloadCancelled; a normal return or another
    // exception puts a text here, since an assertion about the outcome is made after the join.
    std::optional<std::string> failure;
    std::thread runner([&] {
        try {
            ResumableFileDownloader downloader(loopback());
            downloader.download(
                slow.url(), partial(), modelSize, digest_,
                [&](std::int64_t bytes) {
                    std::lock_guard lock(mutex);
                    reports.emplace_back(std::chrono::steady_clock::now(), bytes);
                    // The stop is requested from inside the progress callback, so the downloader
                    // has to notice it while the transfer is running. At least five gaps between
                    // reports exist by then.
                    if (reports.size() == 6) stop.request_stop();
                },
                stop.get_token());
            failure = "finished";
        } catch (const DownloadCancelled&) {
        } catch (const std::exception& e) {
            failure = e.what();
        }
    });
    // After the join no other thread touches reports, so the checks below read it without the
    // mutex.
    runner.join();
    EXPECT_FALSE(failure.has_value()) << *failure;
    const auto kept = static_cast<std::int64_t>(std::filesystem::file_size(partial()));
    EXPECT_GT(kept, 0);
    EXPECT_EQ(test::readFile(partial()), body_.substr(0, static_cast<std::size_t>(kept)));
    ASSERT_GE(reports.size(), 6u);
    // The last report has to match the file, so bytes that arrived since the previous thinned
    // report are not left uncounted when the download is cancelled.
    EXPECT_EQ(reports.back().second, kept);
    // Reports between the first and the last are at least a tenth of a second apart, though the
    // server sends a chunk every hundredth.
    for (std::size_t i = 2; i + 1 < reports.size(); ++i)
        EXPECT_GE(reports[i].first - reports[i - 1].first, std::chrono::milliseconds(100)) << i;
    // Fewer than one report per KiB stored: with 100 KiB on disk there must be under 100 reports.
    EXPECT_LT(reports.size(), static_cast<std::size_t>(kept / 1024));

    fetch(nginx_->url("model.bin"));
    EXPECT_EQ(progress_.front(), kept);
    EXPECT_EQ(test::readFile(partial()), body_);
}

// A full file system gives the writing error; the bytes that fit stay for a later resume.
TEST_F(DownloaderTest, FullFileSystemGivesAClearErrorAndKeepsTheBytes)
{
    const auto mountPoint = folder_.root() / "small";
    std::filesystem::create_directories(mountPoint);
    // Mounting needs privileges that a normal user or a container often lacks, so a refusal skips
    // the test.
    if (::mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "size=1m,mode=0700") != 0)
        GTEST_SKIP() << "a small tmpfs cannot be mounted here (" << std::strerror(errno) << ")";
    // Unmounts on every way out, including the early return of FAIL() and ASSERT, and before the
    // fixture deletes folder_. MNT_DETACH takes the mount out of the tree even if something still
    // has a file open there.
    struct Unmount {
        std::filesystem::path at;
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{mountPoint};
    // Lies on the small mount, unlike partial(). The staging folder does not exist on the new file
    // system, so the downloader has to create it.
    const auto target = mountPoint / "staging" / (digest_ + ".partial");
    ResumableFileDownloader downloader(loopback());
    try {
        downloader.download(nginx_->url("model.bin"), target, modelSize, digest_, {});
        FAIL() << "a download larger than the file system must fail";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), ENOSPC);
        EXPECT_NE(std::string(e.what()).find("Could not write " + target.string()), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("No space left on device"), std::string::npos) << e.what();
    }
    // Fatal on purpose, because file_size() throws for a missing file.
    ASSERT_TRUE(std::filesystem::exists(target));
    const auto kept = std::filesystem::file_size(target);
    EXPECT_GT(kept, 0u);
    EXPECT_EQ(test::readFile(target), body_.substr(0, kept));
}

}  // namespace
}  // namespace vardel
