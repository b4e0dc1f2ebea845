// The update payload tar reader: archives from GNU tar and Python's tarfile with sizes around the
// 4096-byte window's edges, the hostile cases of the archive layer's corpus, every error, and
// platform failures.
#include "extractor/main/payload_tar.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "archive_core/tar_builder.h"
#include "base/error.h"
#include "platform/io_context.h"
#include "support/temp_dir.h"

namespace {

using base::Error;
using tar_test::Builder;
using testing_support::readFile;
using testing_support::runShell;
using testing_support::TempDir;

// A symbolic link entry whose target is its data, as payload archives carry it.
Builder& linkEntry(Builder& b, std::string name, std::string_view target) {
    // The size field holds the target's length, so the target follows as the entry's data. A link
    // made with size 0 and its target in the link-name field, like app/headerlink below, is
    // skipped by the reader instead.
    tar_test::Header h = tar_test::makeHeader(std::move(name), '2', target.size());
    h.mode = 0777;
    return b.header(h).data(target);
}

// Each test gets its own temporary folder with an empty stage to extract into and a file named
// outside next to it. An entry that climbs one level above the stage would land beside that file
// or on it, which is what outsideUntouched looks for.
class PayloadTar : public ::testing::Test {
protected:
    // The umask fixes the permission bits the tests compare: a file created with 0666 becomes
    // 0644. It belongs to the whole process and stays set after the test.
    void SetUp() override {
        ::umask(022);
        testing_support::makeDirs(dir / "stage");
        testing_support::writeFile(dir / "outside", "untouched");
    }

    // Extracts the tar at path into the stage.
    base::Result<void> extractFile(const std::string& path, platform::IoContext& io = platform::IoContext::process()) {
        // TRY hands a failed open back as this function's own result, so errorOf shows it like an
        // extraction error. Both descriptors are owned here and stay open for the whole extractor
        // call, which gets just their raw numbers.
        platform::UniqueFd tar = TRY(io.openRead(AT_FDCWD, path, platform::Follow::Yes));
        platform::UniqueFd stage = TRY(io.openDir(AT_FDCWD, dir / "stage", platform::Follow::Yes));
        return extractor::extractPayloadTar(io, tar.get(), stage.get());
    }
    // The archive is written to payload.tar beside the stage, a name outsideUntouched counts on.
    // The write does not go through io, so a context that fails writes affects the extraction
    // alone.
    base::Result<void> extract(const std::string& bytes, platform::IoContext& io = platform::IoContext::process()) {
        testing_support::writeFile(dir / "payload.tar", bytes);
        return extractFile(dir / "payload.tar", io);
    }
    // Success has no error name, so "ok" stands for it and the tables below can hold either
    // outcome in one string.
    std::string errorOf(const base::Result<void>& result) {
        return result ? std::string("ok") : std::string(base::name(result.error()));
    }
    // Nothing beside the stage changed.
    bool outsideUntouched() {
        // The listing must match exactly: names sorted, each newline turned into a space, hence
        // the space before the closing quote. It includes payload.tar, so this holds after
        // extract() and in tests that create nothing else in the folder; the tree and made.tar of
        // the GNU tar test would make it false.
        return readFile(dir / "outside") == "untouched" &&
               runShell("test \"$(ls -A '" + dir.path() + "' | sort | tr '\\n' ' ')\" = 'outside payload.tar stage '") == 0;
    }
    // lstat reports on a link itself rather than on its target. The struct starts zeroed, so a
    // missing entry yields 0 and fails a comparison with 0644 or 0755.
    std::uint32_t modeOf(const std::string& relative) {
        struct stat st{};
        ::lstat((dir / ("stage/" + relative)).c_str(), &st);
        // The mask keeps the setuid, setgid and sticky bits. With 0777 a file that wrongly stayed
        // setuid would still compare equal to 0755.
        return st.st_mode & 07777;
    }
    // readlink adds no terminating zero, so the string is built from the returned length. A
    // missing entry, or one that is not a link, gives an empty string.
    std::string linkOf(const std::string& relative) {
        char buffer[4096];
        ssize_t n = ::readlink((dir / ("stage/" + relative)).c_str(), buffer, sizeof buffer);
        return n < 0 ? std::string() : std::string(buffer, static_cast<std::size_t>(n));
    }

    TempDir dir;
};

// Contents whose sizes put headers and data at every interesting place in the window.
constexpr std::size_t kSizes[] = {0, 1, 511, 512, 513, 1023, 2560, 3071, 3072, 3073, 3583, 3584, 4095, 4096, 4097, 12289, 100000};

// The i / 251 term keeps the pattern from repeating every 256 bytes, so data taken from a wrong
// window position shows. With seed 0, byte 0 is 0 but byte 4096 is 16: 4096 * 31 is a multiple of
// 256 and 4096 / 251 is 16. The seed sets the files apart from each other.
std::string content(std::size_t size, std::size_t seed) {
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        s[i] = static_cast<char>((i * 31 + seed * 7 + i / 251) & 0xff);
    return s;
}

TEST_F(PayloadTar, ArchivesFromGnuTarAndTarfileExtractExactly) {
    std::string tree = dir / "tree";
    testing_support::makeDirs(tree + "/Demo.app/Contents/MacOS");
    // File f<i> has size kSizes[i] and seed i, so the checks after extraction can rebuild the
    // expected bytes from i alone.
    for (std::size_t i = 0; i < std::size(kSizes); ++i)
        testing_support::writeFile(tree + "/Demo.app/Contents/f" + std::to_string(i), content(kSizes[i], i));
    testing_support::writeFile(tree + "/Demo.app/Contents/MacOS/launcher", "#!/bin/sh\n", 0755);
    // These tools keep a link's target in the header's link-name field, which payloads do not use:
    // the link is skipped.
    ASSERT_EQ(::symlink("../Contents/f3", (tree + "/Demo.app/Contents/MacOS/link").c_str()), 0);
    // A path longer than the name field: ustar splits it into prefix and name; the other formats
    // carry it in extension records, which payloads refuse (see below).
    std::string deep = "Demo.app/Contents/" + std::string(60, 'd') + "/" + std::string(70, 'n');
    // The deep path has 149 characters, over the 100 of the name field. Split at its last slash it
    // gives a prefix of 78 and a name of 70, which ustar can hold. It goes into a copy of the tree
    // because the gnu and pax commands pack the first tree and their archives would be refused
    // with it.
    std::string ustarTree = dir / "ustar-tree";
    runShell("cp -a '" + tree + "' '" + ustarTree + "'");
    testing_support::makeDirs(ustarTree + "/" + deep.substr(0, deep.rfind('/')));
    testing_support::writeFile(ustarTree + "/" + deep, "deep");

    // $OUT is a placeholder that the loop below fills in, not a shell variable; inside single
    // quotes the shell would leave it as it is.
    struct Maker {
        const char* name;
        std::string command;
    } makers[] = {
        {"gnu tar ustar", "tar --format=ustar -C '" + ustarTree + "' -cf '$OUT' Demo.app"},
        {"gnu tar gnu", "tar --format=gnu -C '" + tree + "' -cf '$OUT' Demo.app"},
        {"gnu tar pax", "tar --format=pax -C '" + tree + "' -cf '$OUT' Demo.app"},
        {"tarfile ustar", "cd '" + ustarTree + "' && python3 -c \"import tarfile,sys; t=tarfile.open(sys.argv[1],'w',format=tarfile.USTAR_FORMAT); t.add('Demo.app'); t.close()\" '$OUT'"},
        {"tarfile pax", "cd '" + tree + "' && python3 -c \"import tarfile,sys; t=tarfile.open(sys.argv[1],'w',format=tarfile.PAX_FORMAT); t.add('Demo.app'); t.close()\" '$OUT'"},
        {"tarfile gnu", "cd '" + tree + "' && python3 -c \"import tarfile,sys; t=tarfile.open(sys.argv[1],'w',format=tarfile.GNU_FORMAT); t.add('Demo.app'); t.close()\" '$OUT'"},
    };
    for (const Maker& maker : makers) {
        SCOPED_TRACE(maker.name);
        std::string out = dir / "made.tar";
        std::string command = maker.command;
        // Each command must contain $OUT: otherwise find returns npos and replace throws. The 4 is
        // the placeholder's length.
        command.replace(command.find("$OUT"), 4, out);
        ASSERT_EQ(runShell(command), 0);
        // Files left by the previous maker could satisfy the checks for this one, so the stage is
        // emptied. The folder itself has to stay, because extractFile opens it, and the asterisk
        // stands outside the quotes so that the shell expands it.
        runShell("rm -rf '" + dir.path() + "/stage'/*");
        auto result = extractFile(out);
        ASSERT_EQ(errorOf(result), "ok");
        for (std::size_t i = 0; i < std::size(kSizes); ++i) {
            std::string name = "Demo.app/Contents/f" + std::to_string(i);
            // Comparing inside EXPECT_TRUE makes a mismatch report the name instead of two
            // contents of up to 100,000 bytes.
            EXPECT_TRUE(readFile(dir / ("stage/" + name)) == content(kSizes[i], i)) << name;
            EXPECT_EQ(modeOf(name), 0644u) << name;
        }
        EXPECT_EQ(modeOf("Demo.app/Contents/MacOS/launcher"), 0755u);
        EXPECT_FALSE(testing_support::exists(dir / "stage/Demo.app/Contents/MacOS/link"));
        // The two ustar makers pack the tree that holds the deep path, so the maker's name decides
        // whether to expect it.
        if (std::string(maker.name).find("ustar") != std::string::npos) {
            EXPECT_EQ(readFile(dir / ("stage/" + deep)), "deep");
        }
    }
}

// The last component alone has 120 characters, and ustar can split a path only at a slash, so
// neither format can fit it into the plain header fields.
TEST_F(PayloadTar, LongNamesThroughExtensionsAreRefused) {
    // GNU long names and pax path records would rename entries behind the path checks.
    std::string longName = "Demo.app/" + std::string(120, 'x');
    testing_support::makeDirs(dir / "tree/Demo.app");
    testing_support::writeFile(dir / ("tree/" + longName), "x");
    for (const char* format : {"gnu", "pax"}) {
        SCOPED_TRACE(format);
        ASSERT_EQ(runShell("tar --format=" + std::string(format) + " -C '" + dir.path() + "/tree' -cf '" + dir.path() +
                           "/long.tar' Demo.app"),
                  0);
        EXPECT_EQ(errorOf(extractFile(dir / "long.tar")), "TarUnsupportedFileType");
    }
}

TEST_F(PayloadTar, EntriesAndTheirRules) {
    // A mode of 0 counts as not given, and the file gets the default permissions instead of
    // becoming unreadable.
    tar_test::Header zeroMode = tar_test::makeHeader("app/zero", '0', 1);
    zeroMode.mode = 0;
    // The setuid bit is dropped and the other bits are kept: 04755 becomes 0755, which the umask
    // leaves alone.
    tar_test::Header setuid = tar_test::makeHeader("app/setuid", '0', 1);
    setuid.mode = 04755;
    // This magic is "ustar", two spaces and a zero byte; the explicit length of 8 keeps the zero
    // in the string. With it the prefix field is not part of the path, so the file lands at plain
    // and not at ignored/plain.
    tar_test::Header gnuPrefix = tar_test::makeHeader("plain", '0', 1);
    gnuPrefix.magic = std::string("ustar  \0", 8);
    gnuPrefix.prefix = "ignored";
    // Here the prefix is joined to the name with a slash, giving app/pre/name. No entry creates
    // app/pre, so the extraction also has to make missing parent folders.
    tar_test::Header ustarPrefix = tar_test::makeHeader("name", '0', 1);
    ustarPrefix.prefix = "app/pre";
    tar_test::Header headerOnlyLink = tar_test::makeHeader("app/headerlink", '2', 0, "target");

    Builder b;
    b.dir("app").header(zeroMode).data("z").header(setuid).data("s").header(gnuPrefix).data("g");
    b.header(ustarPrefix).data("u").header(headerOnlyLink);
    // The second content is shorter than the first, 6 bytes against 13, so old bytes left at the
    // end would show in the comparison.
    b.file("app/replaced", "first version").file("app/replaced", "second");
    // A link may take the place of an earlier file. The reverse, a file at the name of an earlier
    // link, is refused in the table of the next test but one ("symlink then file at it").
    b.file("app/taken", "a file");
    linkEntry(b, "app/taken", "replaced");
    // A name that merely begins with two dots is ordinary; a whole component of two dots is what
    // gets refused. The pax keys mtime and comment change neither path, link nor size, so they are
    // accepted and the file after them extracts normally.
    b.file("app/..dots", "fine").pax('x', {{"mtime", "1.5"}, {"comment", "kept out"}}).file("app/after", "a");
    b.end();
    ASSERT_EQ(errorOf(extract(b.bytes())), "ok");
    EXPECT_EQ(modeOf("app/zero"), 0644u);  // 0666 under the umask
    EXPECT_EQ(modeOf("app/setuid"), 0755u);
    EXPECT_EQ(readFile(dir / "stage/plain"), "g");
    EXPECT_EQ(readFile(dir / "stage/app/pre/name"), "u");
    EXPECT_FALSE(testing_support::exists(dir / "stage/app/headerlink"));
    EXPECT_EQ(readFile(dir / "stage/app/replaced"), "second");
    EXPECT_EQ(linkOf("app/taken"), "replaced");
    EXPECT_EQ(readFile(dir / "stage/app/..dots"), "fine");
    EXPECT_EQ(readFile(dir / "stage/app/after"), "a");
}

// An entry placed after the end of the archive must cause neither an error nor a file, so the
// stage has to stay empty.
TEST_F(PayloadTar, TheZeroBlockEndsTheArchive) {
    ASSERT_EQ(errorOf(extract(Builder().end().file("app/after", "never read").bytes())), "ok");
    EXPECT_EQ(runShell("test -z \"$(ls -A '" + dir.path() + "/stage')\""), 0);
}

TEST_F(PayloadTar, HostileAndBrokenArchives) {
    // This archive is a 512-byte header, 4 data bytes padded to 512, then the end. The cuts in the
    // table at 300, 514 and 1024 bytes therefore fall inside the header, two bytes into the data,
    // and right after the padding.
    std::string full = Builder().file("app/a", "data").end().bytes();
    // Both raw sizes fill the 12 bytes of the size field, and the explicit length keeps their
    // closing zero byte. One has a foreign character between the digits, the other after them;
    // both must be rejected, not read up to that point.
    tar_test::Header badSize = tar_test::makeHeader("app/x");
    badSize.rawSize = std::string("00000001x00\0", 12);
    tar_test::Header trailingUnderscore = tar_test::makeHeader("app/x");
    trailingUnderscore.rawSize = std::string("0000000001_\0", 12);
    std::string longTarget(extractor::kMaxPayloadLinkTarget + 1, 'a');
    // This target has exactly the permitted length, one byte less than longTarget. The loop stops
    // one or two bytes short and the resize fills up with 'a', so the target ends in a name and
    // not in a slash.
    std::string maxTarget;
    while (maxTarget.size() + 3 <= extractor::kMaxPayloadLinkTarget)
        maxTarget += "a/";
    maxTarget.resize(extractor::kMaxPayloadLinkTarget, 'a');
    // The builder is returned by value and without the end blocks, so a case can add entries, end
    // the archive or leave it cut off.
    auto withLink = [](std::string name, std::string target) {
        Builder b;
        b.dir("app");
        linkEntry(b, std::move(name), target);
        return b;
    };
    // The cut at 1024 + 3 lies behind the folder's and the link's headers, three bytes into the
    // target. The cut at 520 leaves 8 bytes of a pax record and gives TarHeadersTooBig, the same
    // error as records that do not fit the window. The last row is accepted and shows that the
    // link limit is inclusive.
    struct Case {
        const char* name;
        std::string tar;
        const char* error;
    } cases[] = {
        {"absolute path", Builder().file("/outside", "evil").end().bytes(), "PathTraversal"},
        {"backslash first", Builder().file("\\outside", "evil").end().bytes(), "PathTraversal"},
        {"drive letter", Builder().file("C:outside", "evil").end().bytes(), "PathTraversal"},
        {"dot-dot", Builder().file("app/../outside", "evil").end().bytes(), "PathTraversal"},
        {"dot-dot with backslashes", Builder().file("app\\..\\outside", "evil").end().bytes(), "PathTraversal"},
        {"dot-dot as root", Builder().file("../outside", "evil").end().bytes(), "PathTraversal"},
        {"dot-dot folder", Builder().dir("app/..").end().bytes(), "PathTraversal"},
        {"symlink climbing out", withLink("app/l", "../../outside").end().bytes(), "PathTraversal"},
        {"absolute symlink", withLink("app/l", "/etc").end().bytes(), "PathTraversal"},
        {"symlink climbing out through dot folders", withLink("./app/./l", "../../outside").end().bytes(), "PathTraversal"},
        {"symlink then file through it", withLink("app/l", ".").file("app/l/x", "evil").end().bytes(), "PathTraversal"},
        {"symlink then folder through it", withLink("app/l", ".").dir("app/l/d").end().bytes(), "PathTraversal"},
        {"symlink then file at it", withLink("app/l", "x").file("app/l", "evil").end().bytes(), "PathTraversal"},
        {"link target over the limit", withLink("app/l", longTarget).end().bytes(), "InvalidLinkTarget"},
        {"hard link", Builder().hardlink("app/h", "app/a").end().bytes(), "TarUnsupportedFileType"},
        {"character device", Builder().header(tar_test::makeHeader("app/c", '3')).end().bytes(), "TarUnsupportedFileType"},
        {"block device", Builder().header(tar_test::makeHeader("app/b", '4')).end().bytes(), "TarUnsupportedFileType"},
        {"fifo", Builder().header(tar_test::makeHeader("app/f", '6')).end().bytes(), "TarUnsupportedFileType"},
        {"contiguous file", Builder().header(tar_test::makeHeader("app/c", '7', 0)).end().bytes(), "TarUnsupportedFileType"},
        {"gnu long name", Builder().extension('L', "app/long").file("x", "").end().bytes(), "TarUnsupportedFileType"},
        {"pax path", Builder().pax('x', {{"path", "../outside"}}).file("app/x", "").end().bytes(), "TarUnsupportedFileType"},
        {"pax linkpath", Builder().pax('x', {{"linkpath", "/etc"}}).file("app/x", "").end().bytes(), "TarUnsupportedFileType"},
        {"pax size", Builder().pax('x', {{"size", "0"}}).file("app/x", "abc").end().bytes(), "TarUnsupportedFileType"},
        {"global pax path", Builder().pax('g', {{"path", "x"}}).end().bytes(), "TarUnsupportedFileType"},
        {"pax sparse file", Builder().pax('x', {{"GNU.sparse.map", "0,1"}}).file("app/s", "x").end().bytes(), "TarUnsupportedFileType"},
        {"malformed pax record", Builder().extension('x', "99 broken\n").end().bytes(), "InvalidPaxRecord"},
        {"extension over the window", Builder().extension('x', std::string(4097, ' ')).end().bytes(), "TarHeadersTooBig"},
        {"size not octal", Builder().header(badSize).data("x").end().bytes(), "InvalidCharacter"},
        {"size with a trailing separator", Builder().header(trailingUnderscore).data("x").end().bytes(), "InvalidCharacter"},
        {"empty archive", "", "UnexpectedEndOfStream"},
        {"cut inside a header", full.substr(0, 300), "UnexpectedEndOfStream"},
        {"cut inside data", full.substr(0, 514), "UnexpectedEndOfStream"},
        {"cut after a file's padding", full.substr(0, 1024), "UnexpectedEndOfStream"},
        {"cut after a folder", Builder().dir("app").bytes(), "UnexpectedEndOfStream"},
        {"cut after a link", withLink("app/l", "x").bytes(), "UnexpectedEndOfStream"},
        {"cut inside a link target", withLink("app/l", "target").bytes().substr(0, 1024 + 3), "UnexpectedEndOfStream"},
        {"cut inside extension data", Builder().extension('x', "20 comment=abcdefgh\n").bytes().substr(0, 520), "TarHeadersTooBig"},
        {"link target at the limit", withLink("app/l", maxTarget).end().bytes(), "ok"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The second pattern removes hidden names without matching the folder's own dot and
        // dot-dot entries.
        runShell("rm -rf '" + dir.path() + "/stage'/* '" + dir.path() + "/stage'/.[!.]*");
        EXPECT_EQ(errorOf(extract(c.tar)), c.error);
        EXPECT_TRUE(outsideUntouched());
    }
}

TEST_F(PayloadTar, LinkTargetsStayInsideTheBundle) {
    // One archive per row, made of folders ("name/"), files ("name") and links ("name -> target").
    const std::string fw = "Example.app/Contents/Frameworks/X.framework";
    // Reading X follows Versions/Current/X, and Current leads to A, so it ends at Versions/A/X.
    // The checks at the end of the loop rely on this chain.
    const std::vector<std::string> framework = {
        fw + "/Versions/A/Headers/x.h", fw + "/Versions/A/X", fw + "/Versions/Current -> A",
        fw + "/X -> Versions/Current/X", fw + "/Headers -> Versions/Current/Headers",
        "Example.app/Contents/Resources/x -> ../Frameworks/X.framework/X"};
    // Reversed, the links come before the files they lead to, so a target has to be accepted while
    // it does not exist yet.
    std::vector<std::string> linksFirst(framework.rbegin(), framework.rend());
    // A target is followed from the folder that holds the link. Contents/up -> .. ends at
    // Example.app, which is allowed, while Example.app/x -> .. ends at the stage, one level too
    // high. In the chain of two links, a and b both lead to Example.app, so b/../MacOS lies
    // directly in the stage, although its text alone reads like Contents/MacOS.
    struct Case {
        const char* name;
        std::vector<std::string> entries;
        const char* error;
    } cases[] = {
        {"framework, links after what they name", framework, "ok"},
        {"framework, links before what they name", linksFirst, "ok"},
        {"the bundle's root folder", {"Example.app/Contents/up -> ..", "Example.app/self -> ."}, "ok"},
        {"down a folder and back", {"Example.app/Contents/MacOS/", "Example.app/Contents/l -> MacOS/../Resources"}, "ok"},
        {"through an earlier link and back",
         {"Example.app/Contents/MacOS/", "Example.app/x -> Contents", "Example.app/y -> x/../Contents/MacOS"}, "ok"},
        {"the stage", {"Example.app/x -> .."}, "PathTraversal"},
        {"through a link to the stage", {"Example.app/x -> ..", "Example.app/y -> x/.."}, "PathTraversal"},
        {"through a link to the root folder", {"Example.app/x -> .", "Example.app/y -> x/.."}, "PathTraversal"},
        {"through a chain of two links",
         {"Example.app/Contents/a -> ..", "Example.app/Contents/b -> a", "Example.app/Contents/c -> b/../MacOS"},
         "PathTraversal"},
        // The name may become a link to the root folder later in the archive.
        {"the parent of a name not extracted yet", {"Example.app/y -> x/..", "Example.app/x -> ."}, "PathTraversal"},
        {"the parent of a file", {"Example.app/f", "Example.app/y -> f/.."}, "PathTraversal"},
        // Retargeting x would send y's already checked walk out of the stage.
        {"an earlier link replaced",
         {"Example.app/Contents/MacOS/", "Example.app/Contents/x -> MacOS", "Example.app/Contents/y -> x/../..",
          "Example.app/Contents/x -> .."},
         "PathTraversal"},
        {"up through its own folders and out", {"Example.app/Contents/Resources/l -> ../../../Other.app"}, "PathTraversal"},
        {"a link beside the bundle", {"Example.app/", "Other.app -> Example.app"}, "PathTraversal"},
        {"absolute", {"Example.app/l -> /etc"}, "PathTraversal"},
        {"a loop", {"Example.app/a -> a/b", "Example.app/c -> a/x"}, "SymLinkLoop"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Builder b;
        // A file's content is its own path, so reading through a link tells which file was
        // reached. The arrow is looked for first, and its 4 characters are skipped to get the
        // target.
        for (const std::string& entry : c.entries) {
            std::size_t arrow = entry.find(" -> ");
            if (arrow != std::string::npos)
                linkEntry(b, entry.substr(0, arrow), entry.substr(arrow + 4));
            else if (entry.back() == '/')
                b.dir(entry.substr(0, entry.size() - 1));
            else
                b.file(entry, entry);
        }
        b.end();
        runShell("rm -rf '" + dir.path() + "/stage'/*");
        EXPECT_EQ(errorOf(extract(b.bytes())), c.error);
        EXPECT_TRUE(outsideUntouched());
        if (std::string_view(c.error) != "ok")
            continue;
        // Every link, resolved by the system, lands inside the bundle.
        std::string stage = dir / "stage";
        // With -m realpath also resolves paths that do not exist, which is needed because
        // MacOS/../Resources names a folder the archive lacks. The shell loop splits at
        // whitespace, so names in accepted rows must contain none. The stage's own path must be
        // free of links too, since realpath would resolve them and the prefix would no longer
        // match.
        EXPECT_EQ(runShell("cd '" + stage + "' && for l in $(find . -type l); do r=$(realpath -m \"$l\"); case \"$r\" in '" +
                           stage + "/Example.app'|'" + stage + "/Example.app/'*) ;; *) exit 1;; esac; done"),
                  0);
        if (!testing_support::exists(stage + "/" + fw))
            continue;
        // The framework's links work.
        EXPECT_EQ(readFile(stage + "/" + fw + "/X"), fw + "/Versions/A/X");
        EXPECT_EQ(readFile(stage + "/" + fw + "/Headers/x.h"), fw + "/Versions/A/Headers/x.h");
        EXPECT_EQ(readFile(stage + "/Example.app/Contents/Resources/x"), fw + "/Versions/A/X");
    }
}

TEST_F(PayloadTar, ExtensionRecordsMustLieInTheFilledWindow) {
    // A 1,500-byte pax header (1,536 bytes with padding) after 1 to 8 folder headers. The window
    // is moved to the front only when more than 3,072 bytes of it have been consumed, so after 5
    // or 6 headers the records reach past the window's end and are refused.
    std::string records = tar_test::paxRecord("comment", std::string(1450, 'c'));
    // The folder app comes on top of these, so a lead of 4 means five headers before the pax
    // header.
    for (std::size_t lead = 0; lead < 8; ++lead) {
        SCOPED_TRACE(lead);
        Builder b;
        b.dir("app");
        for (std::size_t i = 0; i < lead; ++i)
            b.dir("app/d" + std::to_string(i));
        b.extension('x', records).file("app/after", "a").end();
        runShell("rm -rf '" + dir.path() + "/stage'/*");
        // With lead 4 the folders take 2,560 bytes, the pax header ends at 3,072, and its 1,464
        // bytes of records would reach 4,536, past 4,096. With lead 3 they end at 4,024 and fit.
        // Lead 5 has consumed exactly 3,072 bytes, not yet enough for a move; lead 6 has consumed
        // 3,584, so the window moves and the records fit again.
        bool beyond = lead == 4 || lead == 5;
        EXPECT_EQ(errorOf(extract(b.bytes())), beyond ? "TarHeadersTooBig" : "ok");
        EXPECT_EQ(testing_support::exists(dir / "stage/app/after"), !beyond);
    }
    // As the first entry the records have the 3,584 bytes after its header.
    for (auto [length, expected] : {std::pair<std::size_t, const char*>{3584, "ok"}, {3585, "TarHeadersTooBig"}}) {
        SCOPED_TRACE(length);
        // One record of exactly length bytes: "<length> comment=<value>\n".
        std::string record = tar_test::paxRecord("comment", std::string(length - std::to_string(length).size() - 10, 'c'));
        // The 10 subtracted above covers the space, "comment=" and the newline: 3584 is 4 digits,
        // those 10 and a value of 3,570. Behind the 512-byte header that record ends exactly at
        // 4,096, and one of 3585 bytes ends one past it.
        ASSERT_EQ(record.size(), length);
        runShell("rm -rf '" + dir.path() + "/stage'/*");
        Builder b;
        b.extension('x', record).file("app/after", "a").file("app/filler", std::string(8192, 'f')).end();
        EXPECT_EQ(errorOf(extract(b.bytes())), expected);
    }
}

TEST_F(PayloadTar, TheWindowMovesOnlyBeforeAHeaderOrWhenFileDataNeedsRoom) {
    // A pax header whose records fill the window after it exactly (3,584 bytes) fits only when
    // the window was moved to the front right before it. After a link whose header lay at 3,072
    // and after a file whose data ended beyond 3,072, the padding is consumed where it lies and
    // the move comes before the next header.
    std::string records = tar_test::paxRecord("comment", std::string(3584 - 4 - 10, 'c'));
    ASSERT_EQ(records.size(), 3584u);
    // Six folder headers fill 3,072 bytes, the link's header follows there, and its padded target
    // ends at 4,096, so the pax header comes next with the whole window consumed.
    Builder afterLink;
    afterLink.dir("app");
    for (int i = 0; i < 5; ++i)
        afterLink.dir("app/d" + std::to_string(i));
    linkEntry(afterLink, "app/l", "target").extension('x', records).file("app/after", "a").end();
    // After the 512-byte header the 2,700 data bytes end at 3,212 and the padding at 3,584.
    // Without a move the pax header would take the window's last 512 bytes and leave no room for
    // its records.
    Builder afterFile;
    afterFile.file("app/f", content(2700, 1)).extension('x', records).file("app/after", "a").end();
    for (Builder* b : {&afterLink, &afterFile}) {
        runShell("rm -rf '" + dir.path() + "/stage'/*");
        EXPECT_EQ(errorOf(extract(b->bytes())), "ok");
        EXPECT_EQ(readFile(dir / "stage/app/after"), "a");
    }
    // Each round empties the stage, so app/f is still there because afterFile ran last; swapping
    // the two archives would break this check.
    EXPECT_EQ(readFile(dir / "stage/app/f"), content(2700, 1));
}

// A context whose symbolic links, or writes, fail.
class FailingContext final : public platform::IoContext {
public:
    // With all three flags off the context behaves like its base class. A test sets one before
    // extracting, so the error it sees can be traced to a single operation.
    bool failLinks = false;
    bool failWrites = false;
    bool failStats = false;
    base::Result<platform::FileStat> stat(int dirFd, std::string_view path, platform::Follow follow) override {
        if (failStats)
            return base::fail(Error::AccessDenied);
        return IoContext::stat(dirFd, path, follow);
    }
    base::Result<void> symlink(std::string_view target, int dirFd, std::string_view path) override {
        if (failLinks)
            return base::fail(Error::AccessDenied);
        return IoContext::symlink(target, dirFd, path);
    }
    // The error differs from the AccessDenied of the other two overrides, which shows that the
    // extractor passes on the platform's error and not a fixed one of its own.
    base::Result<void> writeAll(int fd, std::span<const std::uint8_t> bytes) override {
        if (failWrites)
            return base::fail(Error::NoSpaceLeft);
        return IoContext::writeAll(fd, bytes);
    }
};

TEST_F(PayloadTar, PlatformFailuresEndTheExtraction) {
    Builder links;
    links.dir("app");
    // The file after the link is the probe: if it is missing, the extraction stopped at the link
    // instead of skipping it and going on.
    linkEntry(links, "app/l", "x").file("app/after", "a").end();
    FailingContext failing;
    failing.failLinks = true;
    // A link that cannot be created is an error, not a warning.
    EXPECT_EQ(errorOf(extract(links.bytes(), failing)), "AccessDenied");
    EXPECT_FALSE(testing_support::exists(dir / "stage/app/after"));

    // A link's walk that cannot look at what it passes is not taken as staying inside.
    FailingContext blind;
    blind.failStats = true;
    EXPECT_EQ(errorOf(extract(links.bytes(), blind)), "AccessDenied");
    // The link must not exist either, so the failed look has to be noticed before the link is
    // created.
    EXPECT_FALSE(testing_support::exists(dir / "stage/app/l"));

    FailingContext full;
    full.failWrites = true;
    // The archive has no links, so this failure comes from writing a file's data.
    EXPECT_EQ(errorOf(extract(Builder().file("app/a", "data").end().bytes(), full)), "NoSpaceLeft");
}

}  // namespace
