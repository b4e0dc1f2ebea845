/*
 * Checks an update plan against value rules, the disk and the installed bundle, and polls until
 * the application that started the update has exited. Validation is a chain of steps in which the
 * first failure ends the run with its error. Paths are derived again from HOME, the identifier,
 * the transaction id and the build hash, and the plan's own paths must equal them as text before
 * the disk is asked about links and file kinds. Two flags in the run state record how far
 * validation got. The relaunch gate repeats a smaller set of these checks, enough to start the
 * bundle at the bundle path.
 */
#include "extractor/main/apply_update_validate.h"

#include <fcntl.h>

#include <cerrno>

#include "base/lexical_path.h"
#include "extractor/main/bundle_identity.h"
#include "extractor/main/install_names.h"
#include "extractor/main/process_state.h"
#include "extractor/main/uninstall_manifest.h"
#include "extractor/prepare_update/prepared_record.h"

namespace extractor {

using base::Error;
using base::Result;

namespace {

// Applies to the resolved path, not to the text given: 1024 bytes pass, 1025 fail with
// NameTooLong.
constexpr std::size_t kRealPathMaxBytes = 1024;
// With the sleep below, the wait lasts about 1200 x 0.1 s = 120 s, plus the time the probes take.
constexpr std::uint32_t kParentWaitChecks = 1200;
constexpr std::uint64_t kParentWaitSleepNanoseconds = 100'000'000;

// Accepts 1 to 256 bytes without ASCII control characters. The loop reads unsigned char because a
// signed char would make UTF-8 bytes from 0x80 up negative, and so below 0x20 and refused.
bool isPlanVersion(std::string_view version) {
    if (version.empty() || version.size() > 256)
        return false;
    for (unsigned char c : version) {
        if (c < 0x20 || c == 0x7F)
            return false;
    }
    return true;
}

bool isPlanHash(std::string_view hash) { return prepare_update::isBuildHash(hash); }

// Errors from resolving the path, such as a missing file, pass through unchanged, so callers can
// report something other than InvalidUpdatePath.
Result<std::string> boundedRealPath(std::string_view path) {
    std::string real = TRY(processIo().realPath(path));
    if (real.size() > kRealPathMaxBytes)
        return base::fail(Error::NameTooLong);
    return real;
}

// Step 1 of validation; also the first checks of the relaunch gate.
Result<void> checkPlanValues(const ApplyUpdatePlan& plan) {
    if (plan.schema_version != 1 && plan.schema_version != 2)
        return base::fail(Error::InvalidUpdatePlan);
    // A parent_pid of 0 has to be refused here, because waitForApplyUpdateParent checks just the
    // upper bound.
    if (!prepare_update::isTransactionId(plan.transaction_id) || !isBuildChannel(plan.channel) ||
        plan.platform != "macos" || plan.arch != "arm64" || !isPlanVersion(plan.version) ||
        !isPlanHash(plan.hash) || plan.parent_pid == 0)
        return base::fail(Error::InvalidUpdatePlan);
    return base::ok();
}

// The channel root is resolved and its parent is the identifier root.
Result<void> checkChannelRootPlace(const ApplyUpdatePlan& plan, std::string_view identifierRoot) {
    // The comparison below is plain text, so the path must first be in resolved form; otherwise
    // two spellings of one folder could differ, or a ".." could hide where the path leads.
    if (!requireResolvedApplyUpdatePath(plan.channel_root))
        return base::fail(Error::InvalidUpdatePath);
    // The channel root is exactly one level down: for the identifier root
    // "/Users/me/Library/Application Support/com.example.app", ".../com.example.app/beta" passes
    // and ".../com.example.app/x/beta" does not.
    std::optional<std::string_view> parent = applyUpdateLexicalParent(plan.channel_root);
    if (!parent || *parent != identifierRoot)
        return base::fail(Error::InvalidUpdatePath);
    return base::ok();
}

// The name must be the last component of path and path must be folder/name.
Result<void> requireNamedChild(std::string_view path, std::string_view folder, std::string_view name) {
    // Both comparisons are needed. With the name "a/b" the path folder/a/b would equal the joined
    // path, but its last component is "b", so the first comparison refuses it.
    if (base::lastComponent(path) != name || path != joinApplyUpdatePath(folder, name))
        return base::fail(Error::InvalidUpdatePath);
    return base::ok();
}

// The parent is cut from the path itself, so its text always fits; what this adds is the disk
// check that the bundle is a real folder at that place and not a link.
Result<void> requireBundleFolderChild(std::string_view bundlePath) {
    std::optional<std::string_view> parent = applyUpdateLexicalParent(bundlePath);
    if (!parent)
        return base::fail(Error::InvalidUpdatePath);
    return requirePhysicalApplyUpdateChild(*parent, bundlePath, ApplyUpdateChildKind::Folder);
}

}  // namespace

// Looks at the text alone, so the path need not exist. A NUL byte is refused because system calls
// would stop reading there and act on a shorter path than the one checked.
Result<void> requireResolvedApplyUpdatePath(std::string_view path) {
    if (path.empty() || path.find('\0') != std::string_view::npos || !base::isResolvedForm(path))
        return base::fail(Error::InvalidUpdatePath);
    return base::ok();
}

// Proves that child is an entry directly inside parent, of the wanted kind and not a link. Links
// above or at parent are allowed, since both sides are resolved before they are compared. An error
// from stat becomes InvalidUpdatePath, while errors from resolving the paths are passed on.
Result<void> requirePhysicalApplyUpdateChild(std::string_view parent, std::string_view child,
                                             ApplyUpdateChildKind kind) {
    TRY(requireResolvedApplyUpdatePath(parent));
    TRY(requireResolvedApplyUpdatePath(child));
    std::optional<std::string_view> lexicalParent = applyUpdateLexicalParent(child);
    if (!lexicalParent || *lexicalParent != parent)
        return base::fail(Error::InvalidUpdatePath);
    // Without following links, a link to a folder or file is reported as a link and fails the kind
    // check below.
    auto status = processIo().stat(AT_FDCWD, child, platform::Follow::No);
    platform::FileKind expected =
        kind == ApplyUpdateChildKind::Folder ? platform::FileKind::Directory : platform::FileKind::File;
    if (!status || status->kind != expected)
        return base::fail(Error::InvalidUpdatePath);
    std::string parentReal = TRY(boundedRealPath(parent));
    std::string childReal = TRY(boundedRealPath(child));
    // On macOS, where /tmp links to /private/tmp, the parent "/tmp/a" resolves to
    // "/private/tmp/a", and the child "/tmp/a/b" must then resolve to exactly "/private/tmp/a/b".
    if (childReal != parentReal + "/" + std::string(base::lastComponent(child)))
        return base::fail(Error::InvalidUpdatePath);
    return base::ok();
}

// Refuses a link as the last component; links in earlier components are still followed.
Result<void> requireApplyUpdateDirectory(std::string_view path) {
    auto status = processIo().stat(AT_FDCWD, path, platform::Follow::No);
    if (!status || status->kind != platform::FileKind::Directory)
        return base::fail(Error::InvalidUpdatePath);
    return base::ok();
}

// A variable that is set but empty succeeds with an empty string; just an unset one is an error.
// expectedApplyUpdateChannelRoot relies on this to treat an empty HOME separately.
Result<std::string> getEnvOwned(std::string_view name) {
    std::optional<std::string_view> value = processEnvironment().get(name);
    if (!value)
        return base::fail(Error::EnvironmentVariableNotFound);
    return std::string(*value);
}

// Returns the identifier root, the folder above the channel root: HOME "/Users/me" and
// "com.example.app" give "/Users/me/Library/Application Support/com.example.app". The channel is
// checked but is not part of the result, so callers compare the result with the parent of the
// plan's channel root.
Result<std::string> expectedApplyUpdateChannelRoot(std::string_view identifier, std::string_view channel) {
    if (!isBuildChannel(channel) || !isSafeMacosComponent(identifier))
        return base::fail(Error::InvalidUpdateIdentity);
    std::string home = TRY(getEnvOwned("HOME"));
    // An empty HOME yields a relative root that no resolved channel root can sit below.
    if (home.empty())
        return "Library/Application Support/" + std::string(identifier);
    std::string root = base::lexicalNormalForm(home);
    // The suffix below starts with a slash, so a HOME of "/" is emptied first; otherwise the
    // result would begin with "//" and match no resolved path.
    if (root == "/")
        root.clear();
    return root + "/Library/Application Support/" + std::string(identifier);
}

// Reads who the bundle says it is and requires the given identifier and channel. The build hash is
// not compared and the version just has to be present, so both the old and the new build of one
// installation pass.
Result<CurrentApplyUpdateIdentity> currentApplyUpdateIdentity(std::string_view bundlePath,
                                                              std::string_view identifier,
                                                              std::string_view channel) {
    // Read and parse errors pass unchanged; only the checks below are the identity's own.
    ApplyUpdateIdentityView view = TRY(readBundleIdentity<ApplyUpdateIdentityView>(processIo(), bundlePath));
    // A missing display name is accepted, but one that is present must be plain text, since it may
    // be used for display or compared with the channel root's name.
    if (view.version.empty() || !isPlainDisplayText(view.name) ||
        (view.displayName && !isPlainDisplayText(*view.displayName)) || view.identifier != identifier ||
        view.channel != channel)
        return base::fail(Error::InvalidUpdateIdentity);
    return CurrentApplyUpdateIdentity{std::move(view.name), std::move(view.displayName)};
}

// Supplies the name for an installation without an uninstall manifest: the bundle's display name,
// or its plain name when it has none.
Result<std::string> legacyApplyUpdateDisplayName(std::string_view bundlePath, std::string_view identifier,
                                                 std::string_view channel) {
    CurrentApplyUpdateIdentity current = TRY(currentApplyUpdateIdentity(bundlePath, identifier, channel));
    if (current.displayName)
        return std::move(*current.displayName);
    return std::move(current.name);
}

// Accepts several folder names for one installation. With channel "beta", name "Notes" and display
// name "My Notes", these are "beta", "Notes" and "My Notes-beta"; on "stable" the display name
// stands without a suffix, as "My Notes".
bool applyUpdateRootMatchesIdentity(std::string_view rootName, std::string_view channel, std::string_view name,
                                    std::optional<std::string_view> displayName) {
    if (!isBuildChannel(channel))
        return false;
    if (rootName == channel || rootName == name)
        return true;
    if (!displayName)
        return false;
    if (channel == "stable")
        return rootName == *displayName;
    // The length is compared first so that the index and substrings below stay in range. For "My
    // Notes-beta" it is 8 + 1 + 4 = 13, with the hyphen at index 8.
    return rootName.size() == displayName->size() + 1 + channel.size() &&
           rootName.substr(0, displayName->size()) == *displayName && rootName[displayName->size()] == '-' &&
           rootName.substr(displayName->size() + 1) == channel;
}

// Tells whether the stored record describes exactly this plan. A missing, oversized, unreadable or
// malformed record counts as no match, and validation then reports InvalidPreparedUpdate.
bool applyUpdatePreparedStateMatchesPlan(std::string_view folder, std::string_view fileName,
                                         const ApplyUpdatePlan& plan) {
    platform::IoContext& io = processIo();
    auto file = io.openRead(AT_FDCWD, joinApplyUpdatePath(folder, fileName), platform::Follow::No);
    if (!file)
        return false;
    // Kind and size are taken from the open descriptor, so they describe the same file that is
    // read next, even if the name is pointed elsewhere meanwhile.
    auto status = io.fstat(file->get());
    if (!status || status->kind != platform::FileKind::File || status->size > prepare_update::kPreparedRecordMaxBytes)
        return false;
    // The limit is given again because the file may have grown since its size was read.
    auto text = platform::readAll(io, file->get(), prepare_update::kPreparedRecordMaxBytes);
    if (!text)
        return false;
    base::json::ReadOptions options;
    // Extra keys in the record do not prevent a match; the fields compared below decide.
    options.unknownKeys = base::json::UnknownKeys::Skip;
    options.maxBytes = prepare_update::kPreparedRecordMaxBytes;
    ApplyUpdatePreparedRecord record;
    if (!base::json::read(std::string_view(*text), record, options))
        return false;
    // The paths and the recipe digest are compared along with the build, so a record of the same
    // build prepared at another stage does not count.
    return record.schema_version == plan.schema_version && record.identifier == plan.identifier &&
           record.channel == plan.channel && record.platform == plan.platform && record.arch == plan.arch &&
           record.version == plan.version && record.hash == plan.hash &&
           record.retained_tar_path == plan.retained_tar_path && record.staging_path == plan.staging_path &&
           record.recipe_path == plan.recipe_path && record.recipe_sha256 == plan.recipe_sha256;
}

// Proves that bundle is a complete bundle of the plan's build directly inside folder, and returns
// its display name. Presence and kind of the needed files are checked, not their contents, apart
// from version.json.
Result<std::string> proveApplyUpdateBundle(const ApplyUpdatePlan& plan, std::string_view folder,
                                           std::string_view bundle) {
    platform::IoContext& io = processIo();
    auto status = io.stat(AT_FDCWD, bundle, platform::Follow::No);
    if (!status || status->kind != platform::FileKind::Directory)
        return base::fail(Error::InvalidUpdatePath);
    using Kind = ApplyUpdateChildKind;
    std::string contents = joinApplyUpdatePath(bundle, "Contents");
    std::string resources = joinApplyUpdatePath(contents, "Resources");
    std::string versionJson = joinApplyUpdatePath(resources, "version.json");
    // Goes from the outside in, one level per call, so that each folder down to version.json is
    // known to be no link before the identity is read through it.
    TRY(requirePhysicalApplyUpdateChild(folder, bundle, Kind::Folder));
    TRY(requirePhysicalApplyUpdateChild(bundle, contents, Kind::Folder));
    TRY(requirePhysicalApplyUpdateChild(contents, resources, Kind::Folder));
    TRY(requirePhysicalApplyUpdateChild(resources, versionJson, Kind::RegularFile));

    StagedIdentityView view = TRY(readBundleIdentity<StagedIdentityView>(io, bundle));
    // Stricter than currentApplyUpdateIdentity: version and hash must match too, which tells the
    // new build from the old one.
    if (view.identifier != plan.identifier || view.version != plan.version || view.channel != plan.channel ||
        view.hash != plan.hash || !isPlainDisplayText(view.displayName))
        return base::fail(Error::InvalidUpdateIdentity);

    std::string macos = joinApplyUpdatePath(contents, "MacOS");
    TRY(requirePhysicalApplyUpdateChild(contents, macos, Kind::Folder));
    TRY(requirePhysicalApplyUpdateChild(macos, joinApplyUpdatePath(macos, "launcher"), Kind::RegularFile));
    TRY(requirePhysicalApplyUpdateChild(resources, applyUpdateBundleResourcePath(bundle, "uninstall"),
                                        Kind::RegularFile));
    return std::move(view.displayName);
}

namespace {

// Steps 1 to 4 of validation.
Result<void> checkPlanInChannelRoot(std::string_view planPath, const ApplyUpdatePlan& plan) {
    // 1. Plan values.
    TRY(checkPlanValues(plan));

    // 2, 3. The channel root sits directly below the identifier root.
    std::string identifierRoot = TRY(expectedApplyUpdateChannelRoot(plan.identifier, plan.channel));
    TRY(checkChannelRootPlace(plan, identifierRoot));
    if (!isSafeMacosComponent(base::lastComponent(plan.channel_root)))
        return base::fail(Error::InvalidUpdatePath);

    // 4. The plan file is the one in the channel root.
    std::string planName = TRY(applyUpdatePlanName(plan.transaction_id));
    // Ties the file to its content: the name is derived from the transaction id inside the plan,
    // so a plan copied to another name or folder is refused.
    TRY(requireNamedChild(planPath, plan.channel_root, planName));
    return requirePhysicalApplyUpdateChild(plan.channel_root, planPath, ApplyUpdateChildKind::RegularFile);
}

}  // namespace

// Stops after the channel root and the install location. It does not look at the result path,
// payload, stage or bundle identity, and it sets no flags in a run state.
Result<void> checkApplyUpdateChannelRoot(std::string_view planPath, const ApplyUpdatePlan& plan) {
    TRY(checkPlanInChannelRoot(planPath, plan));
    TRY(macosManagedPathsFromInstallRoot(processIo(), plan.channel_root, plan.identifier, plan.channel));
    return base::ok();
}

// A null committed means a first run. Otherwise the exchange has already happened, so the stage is
// judged by what a killed run may leave, and the bundle path is expected to hold the new build.
Result<ValidatedApplyUpdateContext> validateApplyUpdatePlanAndPaths(std::string_view planPath,
                                                                    const ApplyUpdatePlan& plan,
                                                                    ApplyUpdateRunState& state,
                                                                    const CommittedApplyUpdateSwap* committed) {
    // 1 to 4.
    TRY(checkPlanInChannelRoot(planPath, plan));
    std::string_view rootName = base::lastComponent(plan.channel_root);
    // Stays set when a later step fails, so the caller can tell a failure in the plan itself from
    // one found afterwards.
    state.planVerified = true;

    // 5. The result path: nothing there yet, or a plain file in the channel root.
    std::string resultName = TRY(applyUpdateResultName(plan.transaction_id));
    TRY(requireResolvedApplyUpdatePath(plan.result_path));
    TRY(requireNamedChild(plan.result_path, plan.channel_root, resultName));
    // The path has passed the text checks, so this looks at the one expected name. Absence is fine
    // and so is a plain file, which an earlier run of this plan may have left; a link or a folder
    // is refused.
    auto resultStatus = processIo().stat(AT_FDCWD, plan.result_path, platform::Follow::No);
    if (resultStatus) {
        if (resultStatus->kind != platform::FileKind::File)
            return base::fail(Error::InvalidUpdatePath);
        TRY(requirePhysicalApplyUpdateChild(plan.channel_root, plan.result_path, ApplyUpdateChildKind::RegularFile));
    } else if (resultStatus.error() != Error::FileNotFound) {
        // An error other than absence leaves it unknown what is there, so validation stops before
        // the result path is marked as verified.
        return base::fail(resultStatus.error());
    }
    state.resultVerified = true;

    // 6. The payload lies in the self-extraction folder under its build's name.
    std::string_view payloadPath = TRY(applyUpdatePayloadPath(plan));
    // These are text checks; whether the payload exists as a plain file is settled in step 11,
    // once its folder has been checked.
    std::string selfExtraction = applyUpdateSelfExtractionPath(plan);
    TRY(requireResolvedApplyUpdatePath(payloadPath));
    TRY(requireNamedChild(payloadPath, selfExtraction, applyUpdatePayloadName(plan)));

    // 7. The prepared stage and its record.
    if (plan.schema_version == 2) {
        const std::string& stage = *plan.staging_path;
        TRY(requireResolvedApplyUpdatePath(stage));
        // The stage is a sibling of the bundle named after the build: "/Applications/Notes.app"
        // gives "/Applications/Notes.app.prepared-" followed by the hash. Deriving it keeps a plan
        // from naming some other folder as its stage.
        if (stage != plan.app_bundle_path + ".prepared-" + plan.hash)
            return base::fail(Error::InvalidUpdatePath);
        std::optional<std::string_view> appParent = applyUpdateLexicalParent(plan.app_bundle_path);
        if (!appParent)
            return base::fail(Error::InvalidUpdatePath);
        // After a committed swap the stage may be gone or hold the old bundle, so requiring it
        // here would refuse a run that can still be finished. What is left of it is checked
        // further down.
        if (!committed) {
            TRY(requirePhysicalApplyUpdateChild(*appParent, stage, ApplyUpdateChildKind::Folder));
            if (!applyUpdatePreparedStateMatchesPlan(selfExtraction, prepare_update::kPreparedRecordFileName, plan))
                return base::fail(Error::InvalidPreparedUpdate);
        }
    }

    // 8. The install location.
    TRY(macosManagedPathsFromInstallRoot(processIo(), plan.channel_root, plan.identifier, plan.channel));

    // 9. The uninstall manifest, when there is one, names this installation.
    ValidatedApplyUpdateContext context;
    auto manifest = loadAndValidateMacosManifest(
        processIo(), joinApplyUpdatePath(plan.channel_root, kMacosUninstallManifestName), plan.channel_root);
    if (manifest) {
        // A manifest for another bundle path is refused even when identifier and channel agree,
        // because the update would otherwise replace one copy while the uninstall data describes
        // another.
        if (manifest->identifier != plan.identifier || manifest->channel != plan.channel ||
            manifest->app_bundle_path != plan.app_bundle_path)
            return base::fail(Error::InvalidUpdateIdentity);
        context.displayName = manifest->name;
        context.manifestPresent = true;
    } else if (manifest.error() == Error::FileNotFound) {
        // Absence alone leads to this fallback. A manifest that exists but cannot be read or
        // validated ends validation with its own error instead of being treated as missing.
        context.displayName = TRY(legacyApplyUpdateDisplayName(plan.app_bundle_path, plan.identifier, plan.channel));
        context.manifestPresent = false;
    } else {
        return base::fail(manifest.error());
    }

    // 10. The installed identity fits the channel root's name.
    CurrentApplyUpdateIdentity current = TRY(currentApplyUpdateIdentity(plan.app_bundle_path, plan.identifier,
                                                                        plan.channel));
    // The view points into current, which must outlive the comparison below. After a committed
    // swap these are the names of the bundle now at the bundle path, and they must fit the channel
    // root as well.
    std::optional<std::string_view> currentDisplay;
    if (current.displayName)
        currentDisplay = *current.displayName;
    if (!applyUpdateRootMatchesIdentity(rootName, plan.channel, current.name, currentDisplay))
        return base::fail(Error::InvalidUpdatePath);

    // 11. Placement of the self-extraction folder, the payload and the bundle.
    TRY(requirePhysicalApplyUpdateChild(plan.channel_root, selfExtraction, ApplyUpdateChildKind::Folder));
    TRY(requirePhysicalApplyUpdateChild(selfExtraction, payloadPath, ApplyUpdateChildKind::RegularFile));
    TRY(requireResolvedApplyUpdatePath(plan.app_bundle_path));
    TRY(requireApplyUpdateDirectory(plan.app_bundle_path));
    TRY(requireBundleFolderChild(plan.app_bundle_path));

    // A committed swap: what is left of the stage, and the new build now at the bundle path.
    if (committed) {
        // The parent exists, since requireBundleFolderChild has just succeeded for the same path.
        std::string_view appParent = *applyUpdateLexicalParent(plan.app_bundle_path);
        std::string stage = applyUpdateStagePath(plan);
        auto stageStatus = processIo().stat(AT_FDCWD, stage, platform::Follow::No);
        // A stage that is gone is accepted. Any other stat error also enters the check, which
        // looks again and refuses the stage if it still cannot be read.
        if (stageStatus || stageStatus.error() != Error::FileNotFound)
            TRY(requirePhysicalApplyUpdateChild(appParent, stage, ApplyUpdateChildKind::Folder));
        // In this state the old bundle is still inside the stage, so a missing stage fails here
        // although the check above let it pass.
        if (committed->step == CommittedApplyUpdateStep::OldBundleInStage)
            TRY(requirePhysicalApplyUpdateChild(stage, committed->oldBundle, ApplyUpdateChildKind::Folder));
        // A retained tar's bundle is proved by the transaction, once it has compared the bundle
        // path with the tar's tree: a bundle path that is not that tree is replaced, not refused.
        if (plan.schema_version == 2)
            context.newDisplayName = TRY(proveApplyUpdateBundle(plan, appParent, plan.app_bundle_path));
    }

    // 12.
    context.rootName = std::string(rootName);
    return context;
}

// Proves that the running executable is the helper copy made for this transaction, and returns its
// path. The id's form is checked before it becomes part of the expected file name.
Result<std::string> validateApplyUpdateHelper(std::string_view transactionId) {
    platform::IoContext& io = processIo();
    std::string executable = TRY(io.launchPath());
    if (executable.size() > kRealPathMaxBytes)
        return base::fail(Error::NameTooLong);
    if (!prepare_update::isTransactionId(transactionId))
        return base::fail(Error::InvalidUpdatePlan);
    if (base::lastComponent(executable) != std::string(kApplyUpdateHelperPrefix) + std::string(transactionId))
        return base::fail(Error::InvalidUpdateHelper);
    auto status = io.stat(AT_FDCWD, executable, platform::Follow::No);
    if (!status || status->kind != platform::FileKind::File)
        return base::fail(Error::InvalidUpdatePath);
    std::string real = TRY(boundedRealPath(executable));
    // Stricter than the parent and child check: the whole launch path must already be resolved, so
    // a link in any component, even far above the file, is refused.
    if (real != executable)
        return base::fail(Error::InvalidUpdateHelper);
    return executable;
}

// Decides whether the bundle at the bundle path may be launched. Version and hash of the plan are
// left out, because that bundle may be the old build; the channel is still checked while the
// identifier root is derived.
Result<void> checkApplyUpdateRelaunchGate(const ApplyUpdatePlan& plan) {
    if ((plan.schema_version != 1 && plan.schema_version != 2) || !prepare_update::isTransactionId(plan.transaction_id) ||
        plan.platform != "macos" || plan.arch != "arm64" || plan.parent_pid == 0)
        return base::fail(Error::InvalidUpdatePlan);
    std::string identifierRoot = TRY(expectedApplyUpdateChannelRoot(plan.identifier, plan.channel));
    TRY(checkChannelRootPlace(plan, identifierRoot));
    TRY(macosManagedPathsFromInstallRoot(processIo(), plan.channel_root, plan.identifier, plan.channel));
    TRY(requireResolvedApplyUpdatePath(plan.app_bundle_path));
    TRY(requireApplyUpdateDirectory(plan.app_bundle_path));
    CurrentApplyUpdateIdentity current = TRY(currentApplyUpdateIdentity(plan.app_bundle_path, plan.identifier,
                                                                        plan.channel));
    std::optional<std::string_view> currentDisplay;
    if (current.displayName)
        currentDisplay = *current.displayName;
    if (!applyUpdateRootMatchesIdentity(base::lastComponent(plan.channel_root), plan.channel, current.name,
                                        currentDisplay))
        return base::fail(Error::InvalidUpdatePath);
    return requireBundleFolderChild(plan.app_bundle_path);
}

Result<void> waitForApplyUpdateParent(std::uint32_t parentPid) {
    // pid_t is a signed 32-bit number on macOS, so 0x80000000 would turn negative, and process
    // calls read negative numbers as groups. 0x7FFFFFFF is the largest value let through.
    if (parentPid > 0x7FFFFFFFu)
        return base::fail(Error::InvalidParentProcess);
    platform::IoContext& io = processIo();
    auto pid = static_cast<pid_t>(parentPid);
    // Probes before it sleeps, so an application that has already exited costs no delay.
    for (std::uint32_t check = 0; check < kParentWaitChecks; ++check) {
        int answer = io.probeProcess(pid);
        if (answer == ESRCH)
            return base::ok();
        // ESRCH means that no such process exists. 0 and EPERM both mean that it still runs, the
        // latter that it may not be signalled, so both keep waiting; other answers end the wait
        // with an error.
        if (answer != 0 && answer != EPERM)
            return base::fail(Error::Unexpected);
        io.sleepNanoseconds(kParentWaitSleepNanoseconds);
    }
    return base::fail(Error::ParentProcessWaitTimedOut);
}

}  // namespace extractor
