// The preparation role end to end: the real extractor in a sandbox HOME with an installed
// application laid out by hand.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "base/sha256.h"
#include "extractor_main/run_program.h"
#include "install_layout.h"

namespace {

using prepare_test::InstallLayout;
using prepare_test::kTransaction;
using testing_support::exists;
using testing_support::ProgramRun;
using testing_support::readFile;
using testing_support::writeFile;

// The path comes from the EXTRACTOR_PATH macro, which the build has to define as a string literal.
const std::string kExtractor = EXTRACTOR_PATH;

// Request fields are set as ready JSON text, so a string value has to pass through here to get its
// quotes.
std::string q(const std::string& text) { return InstallLayout::quoted(text); }

// Runs the extractor as a child process and returns its status and output. An empty path or
// environment counts as not given and gets the layout's default, so a test can leave out either
// one.
ProgramRun prepare(const InstallLayout& layout, std::string requestPath = {}, std::vector<std::string> environment = {}) {
    if (requestPath.empty())
        requestPath = layout.requestPath();
    // An empty list is replaced by one holding HOME, so a caller cannot ask for an empty
    // environment. The row without HOME therefore passes PATH instead.
    if (environment.empty())
        environment = {"HOME=" + layout.home()};
    return testing_support::runProgram(kExtractor, {kExtractor, "--prepare-update", requestPath, "--quiet"},
                                       environment);
}

// Gives the permission bits as four octal digits, or "missing" when lstat fails, so a failed
// comparison reads plainly. lstat does not follow a symbolic link: the link's own mode is
// reported.
std::string mode(const std::string& path) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0)
        return "missing";
    char text[8];
    // The mask drops the file type bits: a regular file's 0100600 becomes 0600. What remains is at
    // most 07777, four digits, which fits the buffer with its terminator.
    std::snprintf(text, sizeof text, "%04o", st.st_mode & 07777);
    return text;
}

// Builds the text a record must match byte for byte, so key order and the absence of white space
// count. The recipe digest is taken from the file on disk at the time of the call: call this while
// the recipe still has the contents the record is to describe.
std::string expectedRecord(const InstallLayout& layout, const std::string& hash, const std::string& version) {
    std::string recipeDigest = base::Sha256::digestText(readFile(layout.recipePath(hash)));
    // Only the version, hash, paths and digest follow the arguments. The artifact file stays the
    // b2 archive, also in the records that tests make for b1 and b3.
    return R"({"schema_version":2,"identifier":"com.example.lyra","channel":"stable","platform":"macos",)"
           R"("arch":"arm64","version":")" + version + R"(","hash":")" + hash + R"(","staging_path":")" +
           layout.stage(hash) + R"(","recipe_path":")" + layout.recipePath(hash) + R"(","recipe_sha256":")" +
           recipeDigest + R"(","artifact_file":"stable-macos-arm64-b2.tar.zst"})";
}

// Checks made before the lock: each row breaks one thing; nothing may change on disk.
TEST(PrepareRun, RefusedBeforeAnythingChanges) {
    // A row's setup may change the files on disk, the request fields, the path on the command line
    // and the environment. A path or environment it leaves empty falls back to the default in
    // prepare().
    struct Row {
        const char* what;
        std::function<void(InstallLayout&, InstallLayout::Request&, std::string& path, std::vector<std::string>& env)> setup;
        std::string error;
    };
    const Row rows[] = {
        {"doubled slash in the request path",
         [](auto& l, auto&, auto& path, auto&) { path = l.channelRoot() + "//" + std::filesystem::path(l.requestPath()).filename().string(); },
         "InvalidUpdatePath"},
        {"dot component", [](auto& l, auto&, auto& path, auto&) { path = l.channelRoot() + "/./x.json"; }, "InvalidUpdatePath"},
        {"relative path", [](auto&, auto&, auto& path, auto&) { path = "x.json"; }, "InvalidUpdatePath"},
        {"request named for another transaction",
         [](auto& l, auto&, auto& path, auto&) {
             // The file does exist under this name and holds the layout's usual request, so the
             // refusal comes from the transaction in the name and not from a missing file.
             path = l.channelRoot() + "/.ferrowick-prepare-" + std::string(32, 'f') + ".json";
             writeFile(path, l.request().text());
         },
         "InvalidUpdatePath"},
        {"request outside the channel root",
         [](auto& l, auto& r, auto& path, auto&) {
             // The name is the proper one for the transaction; just the folder is wrong, one level
             // above the channel root.
             path = l.identifierRoot() + "/.ferrowick-prepare-" + kTransaction + ".json";
             writeFile(path, r.text());
         },
         "InvalidUpdatePath"},
        {"channel root not below the identifier root",
         [](auto& l, auto& r, auto&, auto&) { r.set("channel_root", q(l.home() + "/stable")); }, "InvalidUpdatePath"},
        {"channel root with a trailing slash",
         [](auto& l, auto& r, auto&, auto&) { r.set("channel_root", q(l.channelRoot() + "/")); }, "InvalidUpdatePath"},
        {"no HOME", [](auto&, auto&, auto&, auto& env) { env = {"PATH=/usr/bin"}; }, "MissingUpdateHome"},
        {"request value", [](auto&, auto& r, auto&, auto&) { r.set("arch", q("x86_64")); }, "InvalidPrepareRequest"},
        {"installed build is another", [](auto&, auto& r, auto&, auto&) { r.set("base_hash", q("b9")); },
         "InvalidUpdateIdentity"},
        {"installed base URL differs", [](auto&, auto& r, auto&, auto&) { r.set("base_url", q("https://127.0.0.1:9/other")); },
         "InvalidUpdateIdentity"},
        {"installed identity without baseUrl",
         [](auto& l, auto&, auto&, auto&) {
             // The identifier, channel, version and hash stay in place, so the absent baseUrl is
             // what the identity check trips over.
             writeFile(l.bundle() + "/Contents/Resources/version.json",
                       R"({"identifier":"com.example.lyra","channel":"stable","version":"1.0","hash":"b1"})");
         },
         "InvalidUpdateIdentity"},
        {"bundle is a symbolic link",
         [](auto& l, auto&, auto&, auto&) {
             // The real bundle is moved aside and stays complete behind the link. Following the
             // link would find a valid application, so the error shows that the link itself is
             // refused.
             std::filesystem::rename(l.bundle(), l.apps() + "/Real.app");
             std::filesystem::create_directory_symlink(l.apps() + "/Real.app", l.bundle());
         },
         "SymLinkLoop"},
        {"request is a folder",
         [](auto& l, auto&, auto&, auto&) {
             // The request file was already written before setup ran, and a folder cannot be made
             // under its name until it is gone.
             std::filesystem::remove(l.requestPath());
             testing_support::makeDirs(l.requestPath());
         },
         "NotRegularFile"},
        {"request over 64 KiB",
         [](auto& l, auto& r, auto&, auto&) { writeFile(l.requestPath(), r.text() + std::string(65'537, ' ')); },
         "UpdateDocumentTooLarge"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        InstallLayout layout;
        InstallLayout::Request request = layout.request();
        std::string path;
        std::vector<std::string> environment;
        // Written before setup so that a row can replace, remove or enlarge a file that is already
        // there.
        layout.writeRequest(request);
        row.setup(layout, request, path, environment);
        // Setup may have changed fields of the request in memory, so it is written again. A folder
        // in its place is left alone, since writing there would undo what that row set up.
        if (!exists(layout.requestPath()) || std::filesystem::is_regular_file(layout.requestPath())) {
            // The oversized request must survive too. Its padding alone is 65,537 bytes, one over
            // the 65,536 allowed here, so it is not replaced by the short text.
            if (readFile(layout.requestPath()).size() <= 65'536)
                layout.writeRequest(request);
        }
        ProgramRun run = prepare(layout, path, environment);
        EXPECT_EQ(run.status, 1);
        // The whole of stderr is compared, so a further warning or a second error line would fail
        // the row as well.
        EXPECT_EQ(run.err, "error: " + row.error + "\n");
        // The lock file is the first trace a run leaves in the channel root; its absence shows
        // that the refusal came earlier.
        EXPECT_FALSE(exists(layout.channelRoot() + "/.ferrowick-prepare.lock"));
    }
}

// The channel root may be named after the channel, the bundle's name or its display name (with
// the channel appended off the stable channel).
TEST(PrepareRun, ChannelRootNames) {
    struct Row {
        std::string channel;
        std::string rootName;
        bool accepted;
    };
    // The two canary rows differ only in the suffix: "Lyra Music-canary" passes and "Lyra Music"
    // does not, though the same plain name passes on stable. The dev row covers a root named after
    // the channel itself.
    const Row rows[] = {
        {"stable", "Lyra", true},         {"stable", "Lyra Music", true}, {"canary", "Lyra Music-canary", true},
        {"canary", "Lyra Music", false},  {"stable", "Other", false},     {"dev", "dev", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.rootName + " on " + row.channel);
        InstallLayout layout;
        std::string root = layout.identifierRoot() + "/" + row.rootName;
        if (row.rootName != "stable")
            testing_support::makeDirs(root);
        // The installed identity and the request both take the row's channel, so that the two
        // agree and the root's name is left to decide the outcome.
        writeFile(layout.bundle() + "/Contents/Resources/version.json",
                  prepare_test::versionJson("b1", "1.0", row.channel));
        InstallLayout::Request request = layout.request();
        request.set("channel", q(row.channel));
        // The artifact name begins with the channel and has to follow it, for example
        // canary-macos-arm64-b2.tar.zst.
        request.set("artifact_file", q(row.channel + "-macos-arm64-b2.tar.zst"));
        request.set("channel_root", q(root));
        // The request has to lie in the root under test. Elsewhere it would be refused with the
        // same InvalidUpdatePath, and the name rule would not be what was tested.
        std::string path = root + "/.ferrowick-prepare-" + kTransaction + ".json";
        writeFile(path, request.text());
        ProgramRun run = prepare(layout, path);
        // No stage has been prepared here, so accepted names end in a failure too, only later and
        // with another error. The status cannot tell the rows apart; the error text and the lock
        // file can.
        EXPECT_EQ(run.status, 1);
        if (row.accepted)
            EXPECT_NE(run.err, "error: InvalidUpdatePath\n");  // it went past the name rule
        else
            EXPECT_EQ(run.err, "error: InvalidUpdatePath\n");
        // The lock is taken after the path checks, so its file exists exactly for the accepted
        // names.
        EXPECT_EQ(exists(root + "/.ferrowick-prepare.lock"), row.accepted);
    }
}

// The test process plays the first preparer by holding the flock itself. The extractor must give
// up at once instead of waiting, and must work normally as soon as the lock is released.
TEST(PrepareRun, SecondPreparerWhileTheLockIsHeld) {
    InstallLayout layout;
    auto info = layout.makePreparedStage("b2", "2.0");
    layout.writeRequest(layout.requestFor(info));
    std::string lockPath = layout.channelRoot() + "/.ferrowick-prepare.lock";
    // Created with 0644 so that the 0600 expected at the end shows the extractor narrowing the
    // mode of a lock file it found.
    int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    // This call could block, but the file is new in this layout and nobody else holds it.
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    ProgramRun busy = prepare(layout);
    EXPECT_EQ(busy.status, 1);
    EXPECT_EQ(busy.err, "error: UpdatePreparationBusy\n");
    // The stage and request are complete, so without the lock this run would have written a
    // record.
    EXPECT_FALSE(exists(layout.recordPath()));
    ::close(fd);

    // Closing the descriptor dropped the lock while the file stayed behind. A leftover lock file
    // alone must therefore not count as busy.
    ProgramRun free = prepare(layout);
    EXPECT_EQ(free.status, 0) << free.err;
    EXPECT_EQ(mode(lockPath), "0600");
    // Nothing is stored in the lock file; the flock on it carries all the meaning.
    EXPECT_EQ(readFile(lockPath), "");
}

TEST(PrepareRun, LockPathTakenBySomethingElse) {
    struct Row {
        const char* what;
        std::function<void(const std::string&)> make;
        std::string error;
    };
    // The device row needs the privilege to create device nodes. Its ASSERT leaves just the lambda
    // when mknod fails, so the rest of the row still runs and reports its own failures.
    const Row rows[] = {
        {"named pipe", [](const std::string& p) { ::mkfifo(p.c_str(), 0600); }, "InvalidUpdateLock"},
        {"folder", [](const std::string& p) { testing_support::makeDirs(p); }, "InvalidUpdateLock"},
        // Opening a device could have effects of its own; it is refused before any open.
        {"device", [](const std::string& p) { ASSERT_EQ(::mknod(p.c_str(), S_IFCHR | 0600, makedev(1, 3)), 0); },
         "InvalidUpdateLock"},
        {"symbolic link to a file",
         [](const std::string& p) {
             // The link points at an existing regular file. Opened through the link it would pass
             // as a lock file, so the error has to come from the link.
             writeFile(p + ".target", "");
             ::symlink((p + ".target").c_str(), p.c_str());
         },
         "SymLinkLoop"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        InstallLayout layout;
        auto info = layout.makePreparedStage("b2", "2.0");
        layout.writeRequest(layout.requestFor(info));
        // Put in place last, over a layout that is otherwise ready for a successful run; the
        // obstacle is the one thing that can stop it.
        row.make(layout.channelRoot() + "/.ferrowick-prepare.lock");
        ProgramRun run = prepare(layout);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, "error: " + row.error + "\n");
        EXPECT_FALSE(exists(layout.recordPath()));
    }
}

// An existing prepared stage that verifies is reused: the record is written byte for byte, the
// recipe and the stage stay as they are, obsolete retained archives go.
TEST(PrepareRun, ReusesAPreparedStage) {
    InstallLayout layout;
    auto info = layout.makePreparedStage("b2", "2.0");
    layout.writeRequest(layout.requestFor(info));
    std::string recipeBefore = readFile(layout.recipePath("b2"));
    // Of these names b0.tar alone may go: b1 is the installed build, ABC and the long run of z are
    // not build hashes, and .partial is not the ending of a retained archive.
    for (const char* name : {"b1.tar", "b0.tar", "ABC.tar", "zzzzzzzzzzzzzz.tar", "b0.tar.partial"})
        writeFile(layout.selfExtraction() + "/" + name, "t");
    // The name would fit a retained archive of an obsolete build, but it is a folder, and the
    // pruning must leave it.
    testing_support::makeDirs(layout.selfExtraction() + "/b3.tar");

    ProgramRun run = prepare(layout);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(readFile(layout.recordPath()), expectedRecord(layout, "b2", "2.0"));
    EXPECT_EQ(mode(layout.recordPath()), "0600");
    // A changed recipe would mean that the stage had been prepared again instead of reused.
    EXPECT_EQ(readFile(layout.recipePath("b2")), recipeBefore);
    EXPECT_TRUE(exists(layout.stage("b2") + "/Lyra.app/Contents/MacOS/launcher"));
    EXPECT_TRUE(exists(layout.selfExtraction() + "/b1.tar"));
    EXPECT_FALSE(exists(layout.selfExtraction() + "/b0.tar"));
    for (const char* kept : {"ABC.tar", "zzzzzzzzzzzzzz.tar", "b0.tar.partial", "b3.tar"})
        EXPECT_TRUE(exists(layout.selfExtraction() + "/" + kept)) << kept;

    // A second run finds the same state and leaves the same record.
    ProgramRun again = prepare(layout);
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(readFile(layout.recordPath()), expectedRecord(layout, "b2", "2.0"));
}

// Covers what a record already on disk does to a run whose stage is fine. A record of an older
// schema or another build is passed over and replaced, while a malformed one stops the run with
// the parser's error.
TEST(PrepareRun, RecordOfTheTargetOnReuse) {
    struct Row {
        const char* what;
        // A function and not a text, because the record holds paths and a digest that exist only
        // once the row's layout has been made.
        std::function<std::string(const InstallLayout&)> record;
        std::string error;  // empty: reused
    };
    // In the row for another build, the 11 characters "hash":"b2" are swapped for an equally long
    // text naming b1; the paths still point at b2. The unknown key is put in front by dropping the
    // opening brace with substr(1) and writing a new one.
    const Row rows[] = {
        {"schema 1 is left out of account", [](const InstallLayout&) { return std::string(R"({"schema_version":1})"); }, ""},
        {"another build's record is left out of account",
         [](const InstallLayout& l) { return expectedRecord(l, "b2", "2.0").replace(expectedRecord(l, "b2", "2.0").find("\"hash\":\"b2\""), 11, "\"hash\":\"b1\""); },
         ""},
        {"without schema_version", [](const InstallLayout&) { return std::string(R"({"hash":"b2"})"); }, "MissingField"},
        {"schema_version twice", [](const InstallLayout&) { return std::string(R"({"schema_version":2,"schema_version":2})"); },
         "DuplicateField"},
        {"schema 2 with an unknown key",
         [](const InstallLayout& l) { return "{\"x\":1," + expectedRecord(l, "b2", "2.0").substr(1); }, "UnknownField"},
        {"not an object", [](const InstallLayout&) { return std::string("[2]"); }, "UnexpectedToken"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        InstallLayout layout;
        auto info = layout.makePreparedStage("b2", "2.0");
        layout.writeRequest(layout.requestFor(info));
        writeFile(layout.recordPath(), row.record(layout), 0600);
        ProgramRun run = prepare(layout);
        if (row.error.empty()) {
            EXPECT_EQ(run.status, 0) << run.err;
            EXPECT_EQ(readFile(layout.recordPath()), expectedRecord(layout, "b2", "2.0"));
        } else {
            EXPECT_EQ(run.status, 1);
            EXPECT_EQ(run.err, "error: " + row.error + "\n");
            // A malformed record does not count as stale state: the stage stays on disk instead of
            // being discarded and built anew.
            EXPECT_TRUE(exists(layout.stage("b2")));
        }
    }
}

// Working stages of interrupted runs go, whatever transaction they belonged to; a file with
// such a name stops the run before anything is deleted.
TEST(PrepareRun, SweepsInterruptedWorkingStages) {
    // A transaction is written as 32 characters; this one differs from the request's own, so its
    // folder can only be one left by some other run.
    const std::string other = std::string(32, 'e');
    {
        InstallLayout layout;
        auto info = layout.makePreparedStage("b2", "2.0");
        layout.writeRequest(layout.requestFor(info));
        // The folder has contents, so removing it takes a recursive delete.
        testing_support::makeDirs(layout.working() + "/Lyra.app/Contents");
        testing_support::makeDirs(layout.bundle() + ".prepare-" + other);
        // Near misses that must survive: capital letters, one character too few and one too many.
        // A looser match on the prefix would delete folders that are not working stages.
        for (std::string spared : {std::string(32, 'E'), std::string(31, 'e'), std::string(33, 'e')})
            testing_support::makeDirs(layout.bundle() + ".prepare-" + spared);
        ProgramRun run = prepare(layout);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_FALSE(exists(layout.working()));
        EXPECT_FALSE(exists(layout.bundle() + ".prepare-" + other));
        for (std::string spared : {std::string(32, 'E'), std::string(31, 'e'), std::string(33, 'e')})
            EXPECT_TRUE(exists(layout.bundle() + ".prepare-" + spared)) << spared;
    }
    {
        InstallLayout layout;
        auto info = layout.makePreparedStage("b2", "2.0");
        layout.writeRequest(layout.requestFor(info));
        // The first block showed that a folder of this name is swept. That it survives here shows
        // all names being looked at before the first delete.
        testing_support::makeDirs(layout.working());
        writeFile(layout.bundle() + ".prepare-" + other, "");
        ProgramRun run = prepare(layout);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, "error: InvalidInterruptedUpdateStage\n");
        EXPECT_TRUE(exists(layout.working()));
        EXPECT_FALSE(exists(layout.recordPath()));
    }
}

// A record of a third build is removed with its stage and recipe once they check out; one that
// names paths this system would not form stops the run, and only the record goes.
TEST(PrepareRun, ObsoleteRecordOfAThirdBuild) {
    InstallLayout layout;
    auto info = layout.makePreparedStage("b2", "2.0");
    // b3 is neither the installed b1 nor the target b2, which makes its record, stage and recipe
    // obsolete.
    layout.makePreparedStage("b3", "3.0");
    layout.writeRequest(layout.requestFor(info));
    std::string record = expectedRecord(layout, "b3", "3.0");
    writeFile(layout.recordPath(), record, 0600);
    ProgramRun run = prepare(layout);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_FALSE(exists(layout.stage("b3")));
    EXPECT_FALSE(exists(layout.recipePath("b3")));
    EXPECT_EQ(readFile(layout.recordPath()), expectedRecord(layout, "b2", "2.0"));

    // The first run removed b3's stage and recipe, so they are made again before the record can
    // describe them.
    layout.makePreparedStage("b3", "3.0");
    std::string unexpected = expectedRecord(layout, "b3", "3.0");
    // The 13 characters .prepared-b3" get a slash before the closing quote. The path still leads
    // to the same folder, but its text is no longer the one the extractor would form, and that is
    // enough to refuse it.
    unexpected.replace(unexpected.find(".prepared-b3\""), 13, ".prepared-b3/\"");
    writeFile(layout.recordPath(), unexpected, 0600);
    ProgramRun refused = prepare(layout);
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "error: InvalidPreparedUpdate\n");
    // Nothing may be deleted through a path that was not recognised, so the stage and recipe stay
    // even though they are intact and obsolete.
    EXPECT_TRUE(exists(layout.stage("b3") + "/Lyra.app"));
    EXPECT_TRUE(exists(layout.recipePath("b3")));
    EXPECT_FALSE(exists(layout.recordPath()));
    // The refusal does not come back: the next run goes on.
    ProgramRun next = prepare(layout);
    EXPECT_EQ(next.status, 0) << next.err;

    // A record of the installed build stays until a run replaces it.
    writeFile(layout.recordPath(), expectedRecord(layout, "b1", "1.0"), 0600);
    ProgramRun base = prepare(layout);
    EXPECT_EQ(base.status, 0) << base.err;
    EXPECT_EQ(readFile(layout.recordPath()), expectedRecord(layout, "b2", "2.0"));
}

// Our own stale state never blocks updates: a half-deleted stage, a stage whose recipe is gone,
// a record whose digest no longer matches are discarded with a warning and the run goes on. A
// record of the installed build is never part of it.
TEST(PrepareRun, StaleStateIsDiscarded) {
    const std::string warningStart = "Discarding stale prepared update state (";
    struct Row {
        const char* what;
        std::string hash;  // whose state goes stale: the target b2 or a third build b3
        std::function<void(InstallLayout&)> spoil;
        std::string reason;
        // Where set, that record must come through unchanged, even though the target's stage
        // beside it is discarded.
        bool installedBuildRecord = false;  // a record of the installed b1 lies in self-extraction
    };
    const Row rows[] = {
        {"half-deleted target stage", "b2",
         [](InstallLayout& l) { std::filesystem::remove(l.stage("b2") + "/Lyra.app/Contents/Resources/lyrics.db"); },
         "FileNotFound"},
        {"half-deleted target stage beside a record of the installed build", "b2",
         [](InstallLayout& l) { std::filesystem::remove(l.stage("b2") + "/Lyra.app/Contents/Resources/lyrics.db"); },
         "FileNotFound", true},
        {"target recipe gone beside a record of the installed build", "b2",
         [](InstallLayout& l) { std::filesystem::remove(l.recipePath("b2")); }, "FileNotFound", true},
        {"target stage with an extra file", "b2",
         [](InstallLayout& l) { writeFile(l.stage("b2") + "/Lyra.app/Contents/extra", "x"); }, "UnexpectedStagedPath"},
        {"target recipe gone", "b2", [](InstallLayout& l) { std::filesystem::remove(l.recipePath("b2")); }, "FileNotFound"},
        {"target record digest stale", "b2",
         [](InstallLayout& l) {
             // The search text is 16 characters long, so adding 16 lands on the first digit of the
             // digest. All 64 digits are replaced, which keeps the record well formed and makes
             // the digest the one thing wrong.
             std::string record = expectedRecord(l, "b2", "2.0");
             record.replace(record.find("recipe_sha256\":\"") + 16, 64, std::string(64, '0'));
             writeFile(l.recordPath(), record, 0600);
         },
         "PreparedRecipeHashMismatch"},
        {"third build's stage gone", "b3",
         [](InstallLayout& l) { std::filesystem::remove_all(l.stage("b3")); }, "FileNotFound"},
        {"third build's stage half-deleted", "b3",
         [](InstallLayout& l) { std::filesystem::remove_all(l.stage("b3") + "/Lyra.app/Contents/MacOS"); },
         "FileNotFound"},
        {"third build's recipe gone", "b3", [](InstallLayout& l) { std::filesystem::remove(l.recipePath("b3")); },
         "FileNotFound"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        InstallLayout layout;
        // The request has to describe b2 in all rows. For a b3 row this first stage is the
        // obsolete one, and info is overwritten below with that of a second, intact b2 stage.
        auto info = layout.makePreparedStage(row.hash == "b2" ? "b2" : "b3", row.hash == "b2" ? "2.0" : "3.0");
        if (row.hash == "b3") {
            writeFile(layout.recordPath(), expectedRecord(layout, "b3", "3.0"), 0600);
            info = layout.makePreparedStage("b2", "2.0");
        }
        layout.writeRequest(layout.requestFor(info));
        const std::string installedBuildRecord = expectedRecord(layout, "b1", "1.0");
        if (row.installedBuildRecord)
            writeFile(layout.recordPath(), installedBuildRecord, 0600);
        // Spoiling comes last, because the records written above take their digest from recipes
        // that a row may delete.
        row.spoil(layout);
        ProgramRun run = prepare(layout);
        // Only the first line is compared, since a run that goes on to build the stage prints more
        // after it. With no newline at all, npos + 1 wraps to 0 and the empty text fails the
        // comparison.
        EXPECT_EQ(run.err.substr(0, run.err.find('\n') + 1), warningStart + row.reason + ").\n");
        EXPECT_FALSE(exists(layout.stage(row.hash)));
        EXPECT_FALSE(exists(layout.recipePath(row.hash)));
        if (row.hash == "b3") {
            // The removal went on and the target's stage was reused.
            EXPECT_EQ(run.status, 0) << run.err;
            EXPECT_EQ(readFile(layout.recordPath()), expectedRecord(layout, "b2", "2.0"));
        } else {
            // Reuse gave way to building the stage anew.
            EXPECT_NE(run.err.find("Delta preparation unavailable ("), std::string::npos) << run.err;
            // The run ends without a new record, so what is left is either the installed build's
            // record, byte for byte, or nothing.
            if (row.installedBuildRecord)
                EXPECT_EQ(readFile(layout.recordPath()), installedBuildRecord);
            else
                EXPECT_FALSE(exists(layout.recordPath()));
            EXPECT_FALSE(exists(layout.working()));
        }
    }
}

TEST(PrepareRun, OrphanedAndMismatchedTargetStage) {
    {
        // A plain file under the stage's name is not something a preparation leaves behind. Unlike
        // a stale folder it is not discarded: the run stops and the file stays.
        InstallLayout layout;
        layout.writeRequest(layout.request());
        writeFile(layout.stage("b2"), "not a folder");
        ProgramRun run = prepare(layout);
        EXPECT_EQ(run.err, "error: InvalidOrphanedUpdateStage\n");
        EXPECT_TRUE(exists(layout.stage("b2")));
    }
    {
        // The request's digest disagrees with the stage's recipe: the stage is not what was asked for.
        InstallLayout layout;
        auto info = layout.makePreparedStage("b2", "2.0");
        // The stage and its recipe are intact; only the digest in the request is changed, which is
        // enough to have the stage discarded.
        info.archiveSha256 = std::string(64, '0');
        layout.writeRequest(layout.requestFor(info));
        ProgramRun run = prepare(layout);
        EXPECT_EQ(run.err.substr(0, run.err.find('\n') + 1),
                  "Discarding stale prepared update state (ArchiveHashMismatch).\n");
        EXPECT_FALSE(exists(layout.stage("b2")));
    }
}

// The archive's size and digest may be absent from the request when a prepared stage can be
// reused. Compare the test above, where a digest that is present must match.
TEST(PrepareRun, ReuseWithoutArchiveSizeAndDigest) {
    InstallLayout layout;
    layout.makePreparedStage("b2", "2.0");
    InstallLayout::Request request = layout.request();
    request.erase("tar_size");
    request.erase("tar_sha256");
    layout.writeRequest(request);
    ProgramRun run = prepare(layout);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(readFile(layout.recordPath()), expectedRecord(layout, "b2", "2.0"));
}

// The run killed at every step that changes the disk on its way to reusing a stage (the sweep,
// the removal of an obsolete record with its stage and recipe, the record, the pruning); a rerun
// always succeeds and finds the same end state. strace follows only the main thread, where the
// extractor does all of its work (following the idle worker pool's threads costs minutes).
TEST(PrepareRun, KilledAtEveryStepThenRerun) {
    // A pair names both forms of a call, since which one is issued depends on the C library and
    // the architecture.
    const std::vector<std::string> syscalls = {"unlinkat", "rename,renameat", "fchmod", "mkdir,mkdirat", "flock"};
    for (const std::string& syscall : syscalls) {
        // Counts up through the calls of one kind, killing at the first, then the second and so
        // on. The loop normally ends at the break below; 64 is just a bound.
        for (int when = 1; when < 64; ++when) {
            SCOPED_TRACE(syscall + " #" + std::to_string(when));
            // A new layout for each kill, so that every attempt starts from the same state and not
            // from what the last rerun left.
            InstallLayout layout;
            auto info = layout.makePreparedStage("b2", "2.0");
            layout.makePreparedStage("b3", "3.0");
            writeFile(layout.recordPath(), expectedRecord(layout, "b3", "3.0"), 0600);
            // The leftovers give each stage of the run work to be killed in: this folder for the
            // sweep, b3 for the removal of an obsolete record, and b0.tar for the pruning.
            testing_support::makeDirs(layout.working() + "/Lyra.app/Contents/MacOS");
            writeFile(layout.working() + "/Lyra.app/Contents/MacOS/launcher", "x");
            writeFile(layout.selfExtraction() + "/b0.tar", "");
            layout.writeRequest(layout.requestFor(info));

            // strace sends SIGKILL at the chosen call and ends the way its child ended, so status
            // 0 means that the run had fewer such calls than the count and was never killed.
            ProgramRun killed = testing_support::runProgram(
                "/usr/bin/strace",
                {"strace", "-qq", "-o", "/dev/null", "-e", "trace=" + syscall, "-e",
                 "inject=" + syscall + ":signal=KILL:when=" + std::to_string(when), kExtractor, "--prepare-update",
                 layout.requestPath(), "--quiet"},
                {"HOME=" + layout.home()});
            // Never anything half-built under the prepared name: b2's stage is untouched.
            EXPECT_TRUE(exists(layout.stage("b2") + "/Lyra.app/Contents/Resources/lyrics.db"));

            ProgramRun rerun = prepare(layout);
            EXPECT_EQ(rerun.status, 0) << rerun.err;
            EXPECT_EQ(readFile(layout.recordPath()), expectedRecord(layout, "b2", "2.0"));
            EXPECT_FALSE(exists(layout.working()));
            EXPECT_FALSE(exists(layout.stage("b3")));
            EXPECT_FALSE(exists(layout.recipePath("b3")));
            EXPECT_FALSE(exists(layout.selfExtraction() + "/b0.tar"));
            // Tested after the rerun, so the state left by a run that was not killed is checked in
            // the same way.
            if (killed.status == 0)
                break;  // the run got through: every call of this kind has been tried
        }
    }
}

}  // namespace
