// The self-update applets. update downloads the program copy of the device's build profile
// (checked against the MD5 file the server publishes beside it) into a temporary directory
// and runs it as do_update. do_update downloads and checks every file of the built-in install
// list first, so that a lost server or an interrupt leaves the installed tree untouched, then
// replaces the installed files one by one: the new file is written beside the target, flushed
// to storage and renamed over it, the previous file kept as TARGET.old until then.
#include "applet.hpp"
#include "applets.h"

#include "buffer.h"
#include "console.h"
#include "file.h"
#include "format.h"
#include "ftp.h"
#include "heap.h"
#include "md5.h"
#include "pattern.h"
#include "process.h"
#include "process_control.h"
#include "regular.h"
#include "signal.h"
#include "terminal.h"
#include "time.h"
#include "version.h"

#include "detail/common.hpp"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <csignal>
#include <cstdio>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// ---- deployment values ----------------------------------------------------------------------

constexpr const char *UPDATE_SERVER = "update.vexa.example:2121";
constexpr const char *UPDATE_USER = "tarvik";
constexpr const char *UPDATE_PASSWORD = "qenlot";
constexpr const char *UPDATE_LOCATOR = "ftp@passive://tarvik:qenlot@update.vexa.example:2121";
// On this host the files go under $HOME/local instead of the real root.
constexpr const char *DEVELOPMENT_HOST = "vexa-dev";
// Applications load their libraries from here and restart on their own: nobody is ended.
constexpr const char *APPLICATION_DIRECTORIES = "*/opt/vexa/apps|*/opt/vexa/apps/*";
// What is installed; "@" marks an entry installed even when it is missing locally.
constexpr const char *const INSTALL_LIST[] = {
    "@/usr/bin/vexa",              // the program (its applet links name it)
    "/usr/lib/tarvik_plugin_*.so", // plugins
    "/opt/vexa/apps/*.so",         // application libraries
    "/etc/tarvik_mtunnel.conf",    // configuration of the stream tunnel
    "/etc/vexa/*.conf|*.ini",      // further configuration
};
// The root prefix (a staging tree instead of "/") and, from update to do_update, a password
// typed at the prompt: the environment is private to the process, its command line is not.
constexpr const char *ROOT_VARIABLE = "VEXA_UPDATE_ROOT";
constexpr const char *PASSWORD_VARIABLE = "VEXA_UPDATE_PASSWORD";
// Seconds a process that maps a replaced library has to end after SIGTERM before SIGKILL.
constexpr int TERMINATE_GRACE_SECONDS = 5;
constexpr size_t LOCAL_PATH_LIMIT = 256;
constexpr uint64_t CHECKSUM_FILE_LIMIT = 4096;

// One line of the run's report, flushed: whoever watches a pipe sees how far the run got.
void say(const char *format, ...) TARVIK_PRINTF(1, 2);
void say(const char *format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    tarvik_vprintf(format, arguments);
    va_end(arguments);
    tarvik_puts(nullptr);
}

uint32_t download_flags(bool verbose, uint32_t flags)
{
    return flags | (verbose ? TARVIK_FTP_VERBOSE : 0u);
}

// ---- checked downloads ----------------------------------------------------------------------

enum class Fetch { OK, MISSING, FAILED, NO_CHECKSUM, MISMATCH, LOST };

// The first word of a checksum file ("<32 hex digits>" alone or as md5sum writes it) equals
// the digest of what arrived, ignoring case.
bool checksum_matches(tarvik_buffer_t *queue, const char *digest)
{
    char text[34];
    const size_t length = tarvik_peek_buffer(queue, text, sizeof(text) - 1);
    text[length] = '\0';
    if (length < 32 || (length > 32 && strchr(" \t\r\n", text[32]) == nullptr)) {
        return false;
    }
    for (size_t i = 0; i < 32; ++i) {
        const char c = text[i];
        const char d = digest[i];
        if (strchr("0123456789abcdefABCDEF", c) == nullptr || c == '\0' ||
            (c | 0x20) != (d | 0x20)) {
            return false;
        }
    }
    return true;
}

// Creates the empty file a download of an empty remote file leaves out.
bool ensure_file(const char *path, uint32_t mode)
{
    if (access(path, F_OK) == 0) {
        return true;
    }
    const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    return fd >= 0 && fsync(fd) == 0 && tarvik_close(fd) == -1;
}

// Downloads remote to local and its checksum file remote.md5; anything that is not proven
// whole and right is removed again. LOST when the control connection is gone.
Fetch fetch_checked(tarvik_ftp_t *ftp, uint32_t flags, const char *remote, const char *local,
                    uint32_t mode, bool unchecked)
{
    tarvik_md5_t md5;
    if (tarvik_ftp_download_to_file_with_md5(ftp, flags, remote, local, mode, &md5) != 0) {
        // A file the server has but that did not arrive (local disk full, data connection
        // broken) is a failure to report, not a file to pass over in silence.
        uint64_t size = 0;
        if (tarvik_ftp_check(ftp) != 0) {
            return Fetch::LOST;
        }
        return tarvik_ftp_get_size(ftp, remote, &size) == 0 ? Fetch::FAILED : Fetch::MISSING;
    }
    if (!ensure_file(local, mode)) {
        unlink(local);
        return Fetch::FAILED;
    }
    Fetch result = Fetch::OK;
    char *name = tarvik_alloc_sprintf("%s.md5", remote);
    tarvik_buffer_t *queue = tarvik_open_buffer();
    if (name == nullptr || queue == nullptr) {
        result = Fetch::LOST;
    } else if (tarvik_ftp_download_to_buffer_with_md5(ftp, flags & TARVIK_FTP_VERBOSE, name, queue,
                                                      CHECKSUM_FILE_LIMIT, nullptr) != 0) {
        if (tarvik_ftp_check(ftp) != 0) {
            result = Fetch::LOST;
        } else if (!unchecked) {
            result = Fetch::NO_CHECKSUM;
        }
    } else if (!checksum_matches(queue, tarvik_md5_digest(&md5, nullptr))) {
        result = Fetch::MISMATCH;
    }
    tarvik_close_buffer(queue);
    tarvik_check_free_tag(name, TARVIK_TAG);
    if (result != Fetch::OK) {
        unlink(local);
    }
    return result;
}

// Connects to url and logs in with its credentials, or with password when given.
tarvik_ftp_t *open_server(const char *url, bool verbose, const char *password)
{
    tarvik_ftp_t *ftp = tarvik_open_ftp();
    if (ftp == nullptr) {
        return nullptr;
    }
    ftp->m_verbose = verbose ? 1 : 0;
    if (tarvik_ftp_connect(ftp, url, 21) != 0 ||
        tarvik_ftp_login(ftp, nullptr, password, "I") != 0) {
        return tarvik_close_ftp(ftp);
    }
    return ftp;
}

// The path part of the connection's locator without its trailing "/" ("" for none).
size_t base_path_length(const tarvik_ftp_t *ftp)
{
    const char *path = ftp->m_uri->m_decoded_path;
    size_t length = path != nullptr ? strlen(path) : 0;
    while (length > 0 && path[length - 1] == '/') {
        --length;
    }
    return length;
}

// ---- update ---------------------------------------------------------------------------------

enum : size_t {
    VERBOSE,
    QUIET,
    FORCE,
    NO_CLEAN,
    PASSIVE,
    ACTIVE,
    PROGRESS,
    NOPROGRESS,
    SCRIPT,
    SPAWN,
    TEMP,
    SERVER,
    USER,
    PASSWORD,
    PROFILE,
    PATH,
    ROOT,
    NO_CHECKSUM,
    TEST,
    HELP,
};
constexpr vexa::Option UPDATE_OPTIONS[] = {
    {"verbose", vexa::Takes::NOTHING, "\t--verbose                      : verbose mode\n"},
    {"quiet", vexa::Takes::NOTHING, "\t--quiet                        : no output\n"},
    {"force", vexa::Takes::NOTHING,
     "\t--force                        : also install files missing locally\n"},
    {"no-clean|noclean", vexa::Takes::NOTHING,
     "\t--no-clean                     : keep the temporary files\n"},
    {"passive", vexa::Takes::NOTHING, "\t--passive | --active           : data connection mode\n"},
    {"active", vexa::Takes::NOTHING, nullptr},
    {"progress", vexa::Takes::NOTHING, "\t--progress | --noprogress      : progress line\n"},
    {"noprogress", vexa::Takes::NOTHING, nullptr},
    {"script", vexa::Takes::NOTHING,
     "\t--script | --spawn             : run the update script or the program copy\n"},
    {"spawn", vexa::Takes::NOTHING, nullptr},
    {"temp|temporary|temp_path", vexa::Takes::VALUE,
     "\t--temp=<path>                  : temporary directory ($HOME/tmp, else /tmp)\n"},
    {"s|server", vexa::Takes::VALUE, "\t-s, --server=<host:port>       : update server\n"},
    {"u|user|username", vexa::Takes::VALUE, "\t-u, --user=<name>              : user name\n"},
    {"p|pwd|pass|password", vexa::Takes::VALUE,
     "\t-p, --password=<text>          : password (asked for with only -u)\n"},
    {"target_build_profile", vexa::Takes::VALUE,
     "\t--target_build_profile=<name>  : build profile\n"},
    {"path|pathname", vexa::Takes::VALUE,
     "\t--path=<path>                  : path on the server\n"},
    {"root|root_prefix", vexa::Takes::VALUE,
     "\t--root=<path>                  : install under this tree (also $VEXA_UPDATE_ROOT)\n"},
    {"no-checksum|nochecksum", vexa::Takes::NOTHING,
     "\t--no-checksum                  : accept files without a checksum file\n"},
    {"test", vexa::Takes::NOTHING,
     "\t--test                         : show the download, do nothing\n"},
    {"h|help", vexa::Takes::NOTHING, nullptr},
};
constexpr vexa::Usage UPDATE_USAGE = vexa::usage_of("usage: %s [<options>]\n", UPDATE_OPTIONS, "");

// What the first stage hands to the second, besides its own copy and the locator.
struct Stage {
    char *m_locator;
    char *m_remote; // the locator of the copy to download
    char m_local[LOCAL_PATH_LIMIT];
    const char *m_profile;
    const char *m_temp;
    char m_password[64]; // typed at the prompt; zeroed once handed on
    bool m_typed;
};

const char *default_temp(char *buffer, size_t size)
{
    const char *home = getenv("HOME");
    if (home != nullptr && snprintf(buffer, size, "%s/tmp", home) < static_cast<int>(size) &&
        tarvik_is_directory(buffer) == 1) {
        return buffer;
    }
    return "/tmp";
}

bool build_stage(const vexa::Arguments &arguments, Stage *stage, char *temp_buffer, size_t size)
{
    const bool user_given = arguments.has(USER);
    const bool password_given = arguments.has(PASSWORD);
    const char *user = arguments.value(USER, 1, UPDATE_USER);
    const char *password = arguments.value(PASSWORD, 1, nullptr);
    if (!user_given && !password_given) {
        password = UPDATE_PASSWORD;
    }
    const bool active = arguments.has(ACTIVE) && !arguments.has(PASSIVE);
    stage->m_profile = arguments.value(PROFILE, 1, tarvik_get_build_profile());
    stage->m_temp = arguments.value(TEMP, 1, nullptr);
    if (stage->m_temp == nullptr) {
        stage->m_temp = default_temp(temp_buffer, size);
    } else if (stage->m_temp[0] != '/') {
        // The script mode changes into the directory, and the copy removes itself from it
        // by its absolute path: a relative one is resolved first.
        char absolute[PATH_MAX];
        if (realpath(stage->m_temp, absolute) == nullptr || strlen(absolute) >= size) {
            return false;
        }
        memcpy(temp_buffer, absolute, strlen(absolute) + 1);
        stage->m_temp = temp_buffer;
    }
    stage->m_locator = tarvik_alloc_sprintf(
        "%s@%s://%s%s%s@%s%s", "ftp", active ? "active" : "passive", user,
        password != nullptr ? ":" : "", password != nullptr ? password : "",
        arguments.value(SERVER, 1, UPDATE_SERVER), arguments.value(PATH, 1, ""));
    const bool script = arguments.has(SCRIPT);
    const char *file = script ? "vexa_update" : "vexa_static";
    const int length = snprintf(stage->m_local, sizeof(stage->m_local), "%s/%s", stage->m_temp,
                                script ? "vexa_update.sh" : "do_update");
    if (stage->m_locator == nullptr || length < 0 ||
        static_cast<size_t>(length) >= sizeof(stage->m_local)) {
        return false;
    }
    stage->m_remote = tarvik_alloc_sprintf("%s%s/%s%s/%s%s", stage->m_locator, "/misc",
                                           stage->m_profile, "/usr/bin", "", file);
    stage->m_typed = user_given && !password_given;
    return stage->m_remote != nullptr;
}

bool download_copy(const vexa::Arguments &arguments, Stage *stage)
{
    const bool verbose = arguments.has(VERBOSE);
    const bool progress = !arguments.has(NOPROGRESS) || arguments.has(PROGRESS);
    const char *password = nullptr;
    if (stage->m_typed) {
        password = tarvik_getpassword("Password: ", stage->m_password, sizeof(stage->m_password));
    }
    tarvik_ftp_t *ftp = open_server(stage->m_remote, verbose, password);
    if (ftp == nullptr) {
        return false;
    }
    const uint32_t flags =
        download_flags(verbose, TARVIK_FTP_NO_DATA_TIMEOUT | TARVIK_FTP_REMOVE_ON_FAILURE |
                                    (progress ? TARVIK_FTP_PROGRESS : 0u));
    const uint64_t start = tarvik_uptime_msec();
    const Fetch fetched = fetch_checked(ftp, flags, ftp->m_uri->m_decoded_path, stage->m_local,
                                        0700, arguments.has(NO_CHECKSUM));
    if (verbose && fetched == Fetch::OK) {
        say(" * Downloaded the copy in %lu ms\n",
            static_cast<unsigned long>(tarvik_uptime_msec() - start));
    }
    tarvik_close_ftp(ftp);
    if (fetched == Fetch::NO_CHECKSUM) {
        tarvik_error_printf("no checksum file for \"%s\" !\n", stage->m_remote);
    } else if (fetched == Fetch::MISMATCH) {
        tarvik_error_printf("checksum mismatch: \"%s\" !\n", stage->m_remote);
    }
    return fetched == Fetch::OK;
}

// Replaces this process with the downloaded copy; returns only when that fails.
void execute_copy(const vexa::Arguments &arguments, Stage *stage)
{
    const char *argv[12];
    int count = 0;
    argv[count++] = stage->m_local;
    argv[count++] = stage->m_locator;
    argv[count++] = stage->m_profile;
    argv[count++] = stage->m_temp;
    constexpr struct {
        size_t m_row;
        const char *m_word;
    } PASSED[] = {{VERBOSE, "--verbose"},
                  {QUIET, "--quiet"},
                  {FORCE, "--force"},
                  {NO_CLEAN, "--no-clean"},
                  {NO_CHECKSUM, "--no-checksum"}};
    for (const auto &passed : PASSED) {
        if (arguments.has(passed.m_row)) {
            argv[count++] = passed.m_word;
        }
    }
    char *root = nullptr;
    if (arguments.has(ROOT)) {
        root = tarvik_alloc_sprintf("--root=%s", arguments.value(ROOT, 1, ""));
        argv[count++] = root;
    }
    argv[count] = nullptr;
    if (root == nullptr && arguments.has(ROOT)) {
        return;
    }
    if (stage->m_typed) {
        tarvik_setenv(PASSWORD_VARIABLE, stage->m_password, 1);
        memset(stage->m_password, 0, sizeof(stage->m_password));
    }
    fflush(nullptr);
    tarvik_execvp(stage->m_local, const_cast<char *const *>(argv));
    tarvik_setenv(PASSWORD_VARIABLE, nullptr, 1);
    tarvik_check_free_tag(root, TARVIK_TAG);
}

int run_update(const vexa::Arguments &arguments)
{
    char temp_buffer[LOCAL_PATH_LIMIT];
    Stage stage{};
    bool ok = build_stage(arguments, &stage, temp_buffer, sizeof(temp_buffer));
    if (ok && arguments.has(SCRIPT) && chdir(stage.m_temp) != 0) {
        ok = false;
    }
    if (ok) {
        say("downloading \"%s\" to \"%s\"\n", stage.m_remote, stage.m_local);
        if (!arguments.has(TEST)) {
            // The copy is written there: a directory that cannot take it is told at once,
            // before a byte is fetched, instead of a bare failure after the download.
            if (access(stage.m_temp, W_OK | X_OK) != 0) {
                vexa::report_failure(arguments.program_name(), stage.m_temp);
                ok = false;
            } else {
                ok = download_copy(arguments, &stage);
            }
            if (ok) {
                execute_copy(arguments, &stage);
                unlink(stage.m_local);
                ok = false;
            }
        }
    }
    memset(stage.m_password, 0, sizeof(stage.m_password));
    tarvik_check_free_tag(stage.m_locator, TARVIK_TAG);
    tarvik_check_free_tag(stage.m_remote, TARVIK_TAG);
    if (!ok && !arguments.has(QUIET)) {
        say("update failed !\n");
    }
    return ok ? 0 : 1;
}

// ---- do_update: the set-up ---------------------------------------------------------------

enum : size_t { D_VERBOSE, D_QUIET, D_FORCE, D_NO_CLEAN, D_ROOT, D_NO_CHECKSUM, D_HELP };
constexpr vexa::Option DO_UPDATE_OPTIONS[] = {
    {"verbose", vexa::Takes::NOTHING, "\t--verbose       : verbose mode\n"},
    {"quiet", vexa::Takes::NOTHING, "\t--quiet         : no output\n"},
    {"force", vexa::Takes::NOTHING, "\t--force         : also install files missing locally\n"},
    {"no-clean|noclean", vexa::Takes::NOTHING, "\t--no-clean      : keep the temporary files\n"},
    {"root|root_prefix", vexa::Takes::VALUE,
     "\t--root=<path>   : install under this tree (also $VEXA_UPDATE_ROOT)\n"},
    {"no-checksum|nochecksum", vexa::Takes::NOTHING,
     "\t--no-checksum   : accept files without a checksum file\n"},
    {"h|help", vexa::Takes::NOTHING, nullptr},
};
constexpr vexa::Usage DO_UPDATE_USAGE =
    vexa::usage_of("usage: %s [<locator> [<build profile> [<temporary directory>]]] [<options>]\n",
                   DO_UPDATE_OPTIONS, "");

std::atomic<int> s_stop{0};

void on_interrupt(int, void *)
{
    s_stop.store(1);
    static const char RESET[] = "\033[0m\n";
    ssize_t ignored = write(1, RESET, sizeof(RESET) - 1);
    (void)ignored;
}

// One file to install: where it comes from, where it waits, where it goes.
struct Job {
    Job *m_next;
    char *m_name;
    char *m_remote;  // path on the server
    char *m_locator; // the same as a locator, for messages
    char *m_temp;
    char *m_target;
    uint32_t m_mode;
    bool m_terminate; // end the processes that map the target first
    bool m_fetched;
};

struct Update {
    bool m_verbose;
    bool m_force;
    bool m_clean;
    bool m_unchecked;
    const char *m_home;
    char m_cwd[1024];
    char m_hostname[256];
    const char *m_username;
    const char *m_self_exec;
    const char *m_base_url;
    const char *m_profile;
    const char *m_temp_pathname;
    char *m_root_suffix;
    char *m_misc_suffix;
    char *m_root_prefix;
    char *m_temp_prefix;
    tarvik_ftp_t *m_ftp;
    tarvik_signal_node_t *m_interrupt;
    Job *m_jobs;
    Job *m_last;
    size_t m_word_size;
};

const char *known(const char *text, const char *fallback)
{
    return text != nullptr && text[0] != '\0' ? text : fallback;
}

char *root_prefix(const vexa::Arguments &arguments, const Update &update)
{
    const char *root = arguments.value(D_ROOT, 1, getenv(ROOT_VARIABLE));
    if (root != nullptr) {
        // "/" and "" both mean the real root: the prefix never ends with a slash.
        size_t length = strlen(root);
        while (length > 0 && root[length - 1] == '/') {
            --length;
        }
        return tarvik_alloc_sprintf("%.*s", static_cast<int>(length), root);
    }
    if (strcmp(update.m_hostname, DEVELOPMENT_HOST) == 0) {
        return tarvik_alloc_sprintf("%s/local", update.m_home != nullptr ? update.m_home : ".");
    }
    return tarvik_strdup_tag("", TARVIK_TAG);
}

void print_information(const Update &update)
{
    say(" * Upgrade information\n");
    say("   - word_size             : %lu-bits\n", static_cast<unsigned long>(update.m_word_size));
    say("   - env_home              : \"%s\"\n", known(update.m_home, "<unknown>"));
    say("   - cwd                   : \"%s\"\n", known(update.m_cwd, "<unknown>"));
    say("   - hostname              : \"%s\"\n", known(update.m_hostname, "<unknown>"));
    say("   - username              : \"%s\"\n", known(update.m_username, "<owner>"));
    say("   - self_exec             : \"%s\"\n", known(update.m_self_exec, "<unknown>"));
    say("   - base_url              : \"%s\"\n", known(update.m_base_url, "<unknown>"));
    say("   - target_build_profile  : \"%s\"\n", known(update.m_profile, "<unknown>"));
    say("   - temp_pathname         : \"%s\"\n", known(update.m_temp_pathname, "<default>"));
    say("   - root_url_suffix       : \"%s\"\n", update.m_root_suffix);
    say("   - misc_url_suffix       : \"%s\"\n", update.m_misc_suffix);
    say("   - root_prefix           : \"%s\"\n", update.m_root_prefix);
    say("   - temp_prefix           : \"%s\"\n", update.m_temp_prefix);
    say(" * Upgrade profile (%s, %s, %s)\n", known(update.m_profile, "<unknown>"),
        known(update.m_root_prefix, "/"), update.m_temp_prefix);
}

// The downloads wait in the temporary directory before they are installed as root: it must
// be a directory of ours that nobody else can write to, not a link someone planted in a
// shared /tmp to make the files land elsewhere.
bool private_directory(const char *path)
{
    struct stat status;
    return lstat(path, &status) == 0 && S_ISDIR(status.st_mode) && status.st_uid == geteuid() &&
           (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Everything up to the information block; false prints the failure line.
bool tarvik_do_update_init(const vexa::Arguments &arguments, Update *update)
{
    update->m_verbose = arguments.has(D_VERBOSE);
    update->m_force = arguments.has(D_FORCE);
    update->m_clean = !arguments.has(D_NO_CLEAN);
    update->m_unchecked = arguments.has(D_NO_CHECKSUM);
    update->m_word_size = sizeof(long) * 8;
    say("Initializing upgrade process...\n");
    update->m_home = getenv("HOME");
    if (getcwd(update->m_cwd, sizeof(update->m_cwd)) == nullptr) {
        update->m_cwd[0] = '\0';
    }
    if (gethostname(update->m_hostname, sizeof(update->m_hostname) - 1) != 0) {
        update->m_hostname[0] = '\0';
    }
    const struct passwd *entry = getpwuid(geteuid());
    update->m_username = entry != nullptr ? entry->pw_name : nullptr;
    update->m_self_exec = tarvik_search_argument(arguments.handle(), nullptr, 0);
    update->m_base_url = known(arguments.operand(0), UPDATE_LOCATOR);
    update->m_profile = known(arguments.operand(1), tarvik_get_build_profile());
    update->m_temp_pathname = arguments.operand(2);
    update->m_root_suffix = tarvik_alloc_sprintf("/%s", update->m_profile);
    update->m_misc_suffix = tarvik_alloc_sprintf("/%s/%s", "misc", update->m_profile);
    update->m_root_prefix = root_prefix(arguments, *update);
    if (update->m_root_prefix == nullptr) {
        return false;
    }
    update->m_temp_prefix = update->m_temp_pathname != nullptr
                                ? tarvik_alloc_sprintf("%s/vexa_update", update->m_temp_pathname)
                                : tarvik_alloc_sprintf("%s/tmp/vexa_update", update->m_root_prefix);
    update->m_ftp = tarvik_open_ftp();
    char *created = nullptr;
    if (update->m_root_suffix == nullptr || update->m_misc_suffix == nullptr ||
        update->m_temp_prefix == nullptr || update->m_ftp == nullptr ||
        tarvik_mkdir_ex(update->m_temp_prefix, 0755, &created) != 0 ||
        !private_directory(update->m_temp_prefix)) {
        tarvik_check_free_tag(created, TARVIK_TAG);
        return false;
    }
    if (created != nullptr) {
        say(" * Created temporary(\"%s\")...\n", update->m_temp_prefix);
        tarvik_free_tag(created, TARVIK_TAG);
    }
    print_information(*update);
    return true;
}

int connect_and_login(Update *update)
{
    tarvik_ftp_t *ftp = update->m_ftp;
    ftp->m_verbose = update->m_verbose ? 1 : 0;
    if (tarvik_ftp_connect(ftp, update->m_base_url, 21) != 0) {
        say("connect failed !\n");
        return 1;
    }
    if (tarvik_ftp_login(ftp, nullptr, getenv(PASSWORD_VARIABLE), "I") != 0) {
        say("login failed !\n");
        return 1;
    }
    tarvik_setenv(PASSWORD_VARIABLE, nullptr, 1);
    say("\nUpgrade now... Do not power off ! (Please wait...)\n");
    say("%s\n\n", "~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~");
    return 0;
}

// ---- do_update: the install list -----------------------------------------------------------

void free_job(Job *job)
{
    tarvik_check_free_tag(job->m_name, TARVIK_TAG);
    tarvik_check_free_tag(job->m_remote, TARVIK_TAG);
    tarvik_check_free_tag(job->m_locator, TARVIK_TAG);
    tarvik_check_free_tag(job->m_temp, TARVIK_TAG);
    tarvik_check_free_tag(job->m_target, TARVIK_TAG);
    tarvik_free_tag(job, TARVIK_TAG);
}

// Queues name of directory (as seen on the server) for installation into install.
bool add_job(Update *update, const char *directory, const char *install, const char *name)
{
    Job *job = static_cast<Job *>(tarvik_calloc_tag(1, sizeof(Job), TARVIK_TAG));
    if (job == nullptr) {
        return false;
    }
    const tarvik_ftp_t *ftp = update->m_ftp;
    const int base = static_cast<int>(base_path_length(ftp));
    job->m_name = tarvik_strdup_tag(name, TARVIK_TAG);
    job->m_remote = tarvik_alloc_sprintf("%.*s%s%s/%s", base, ftp->m_uri->m_decoded_path,
                                         update->m_root_suffix, directory, name);
    char *root_locator = tarvik_alloc_sprintf("%s%s", update->m_base_url, update->m_root_suffix);
    job->m_locator = root_locator != nullptr
                         ? tarvik_alloc_sprintf("%s%s/%s", root_locator, directory, name)
                         : nullptr;
    tarvik_check_free_tag(root_locator, TARVIK_TAG);
    // The temporary files mirror the tree: equal names in two directories never collide.
    job->m_temp = tarvik_alloc_sprintf("%s%s/%s", update->m_temp_prefix, directory, name);
    job->m_target = tarvik_alloc_sprintf("%s/%s", install, name);
    const bool library = tarvik_check_pattern_list("*.so|*.so.*|*.so", "|", name) == 0;
    const bool configuration =
        tarvik_check_pattern_list("*.conf|*.cfg|*.ini|*.reg|*.db", "|", name) == 0;
    job->m_mode = !library && configuration ? 0644 : 0755;
    job->m_terminate =
        library && tarvik_check_pattern_list(APPLICATION_DIRECTORIES, "|", install) != 0;
    if (job->m_name == nullptr || job->m_remote == nullptr || job->m_locator == nullptr ||
        job->m_temp == nullptr || job->m_target == nullptr) {
        free_job(job);
        return false;
    }
    if (update->m_last != nullptr) {
        update->m_last->m_next = job;
    } else {
        update->m_jobs = job;
    }
    update->m_last = job;
    return true;
}

// A symbolic link follows the file it names (the applet links name the program): it is never
// replaced by a copy. Anything else that is not a regular file is left alone too.
bool replaceable(const char *install, const char *name)
{
    char *path = tarvik_alloc_sprintf("%s/%s", install, name);
    struct stat status;
    const bool ok = path != nullptr && (lstat(path, &status) != 0 || S_ISREG(status.st_mode));
    tarvik_check_free_tag(path, TARVIK_TAG);
    return ok;
}

// The names of install that pattern stands for; the number queued, -1 when out of memory.
int expand(Update *update, const char *directory, const char *install, const char *pattern,
           bool required)
{
    const bool wildcard = strpbrk(pattern, "*?") != nullptr;
    if (required || (update->m_force && !wildcard)) {
        return replaceable(install, pattern)
                   ? (add_job(update, directory, install, pattern) ? 1 : -1)
                   : 0;
    }
    DIR *listing = opendir(install);
    if (listing == nullptr) {
        return 0;
    }
    int count = 0;
    struct dirent *entry;
    while (count >= 0 && s_stop.load() == 0 && (entry = readdir(listing)) != nullptr) {
        const char *name = entry->d_name;
        if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0 ||
            tarvik_check_pattern_list(pattern, "|", name) != 0 || !replaceable(install, name)) {
            continue;
        }
        count = add_job(update, directory, install, name) ? count + 1 : -1;
    }
    closedir(listing);
    return count;
}

// The entry's directory, or its word-size twin (/usr/lib64) when that exists locally.
char *entry_directory(const Update &update, const char *entry)
{
    const char *slash = strrchr(entry, '/');
    const size_t length = slash != nullptr ? static_cast<size_t>(slash - entry) : 0;
    char *directory = tarvik_alloc_sprintf("%.*s", static_cast<int>(length), entry);
    if (directory == nullptr) {
        return nullptr;
    }
    char head[16];
    char tail[256];
    if (tarvik_regular(TARVIK_REGULAR_IGNORE_CASE, "^(/lib|/usr/lib)(/.*|$)", directory, length,
                       TARVIK_REGULAR_COPY, static_cast<int>(sizeof(head)), head,
                       TARVIK_REGULAR_COPY, static_cast<int>(sizeof(tail)), tail) == 0) {
        char *twin = tarvik_alloc_sprintf("%s%lu%s", head,
                                          static_cast<unsigned long>(update.m_word_size), tail);
        char *local =
            twin != nullptr ? tarvik_alloc_sprintf("%s%s", update.m_root_prefix, twin) : nullptr;
        if (local != nullptr && tarvik_is_directory(local) == 1) {
            tarvik_free_tag(directory, TARVIK_TAG);
            directory = twin;
            twin = nullptr;
        }
        tarvik_check_free_tag(local, TARVIK_TAG);
        tarvik_check_free_tag(twin, TARVIK_TAG);
    }
    return directory;
}

bool plan(Update *update)
{
    for (const char *entry : INSTALL_LIST) {
        if (s_stop.load() != 0) {
            break;
        }
        const bool required = entry[0] == '@';
        entry += required ? 1 : 0;
        char *directory = entry_directory(*update, entry);
        char *install = directory != nullptr
                            ? tarvik_alloc_sprintf("%s%s", update->m_root_prefix, directory)
                            : nullptr;
        const char *pattern = strrchr(entry, '/') != nullptr ? strrchr(entry, '/') + 1 : entry;
        int count = install != nullptr ? expand(update, directory, install, pattern, required) : -1;
        if (count == 0 && update->m_verbose) {
            say("      [ Ignore update: %s ] not found local \"%s\"\n", pattern, install);
        }
        tarvik_check_free_tag(install, TARVIK_TAG);
        tarvik_check_free_tag(directory, TARVIK_TAG);
        if (count < 0) {
            return false;
        }
    }
    return true;
}

// Downloads and checks every queued file; false when the server is gone or the run was
// interrupted, so that nothing gets installed from an incomplete set.
bool fetch_all(Update *update)
{
    const uint32_t flags = download_flags(
        update->m_verbose, TARVIK_FTP_ASK_PASSWORD | TARVIK_FTP_PROGRESS |
                               TARVIK_FTP_NO_DATA_TIMEOUT | TARVIK_FTP_REMOVE_ON_FAILURE |
                               TARVIK_FTP_MAKE_PARENTS | TARVIK_FTP_SIZE_REQUIRED);
    uint64_t spent = 0;
    unsigned long count = 0;
    for (Job *job = update->m_jobs; job != nullptr; job = job->m_next) {
        if (s_stop.load() != 0) {
            return false;
        }
        const uint64_t start = tarvik_uptime_msec();
        const Fetch fetched = fetch_checked(update->m_ftp, flags, job->m_remote, job->m_temp,
                                            job->m_mode, update->m_unchecked);
        spent += tarvik_uptime_msec() - start;
        count += fetched == Fetch::OK ? 1 : 0;
        job->m_fetched = fetched == Fetch::OK;
        if (fetched == Fetch::MISSING && update->m_verbose) {
            say("      [ Ignore update: %s ] not found remote \"%s\"\n", job->m_name,
                job->m_locator);
        } else if (fetched == Fetch::FAILED) {
            say("      [ \033[1;31mDownload failed\033[0m: %s ]\n", job->m_name);
        } else if (fetched == Fetch::NO_CHECKSUM) {
            say("      [ \033[1;31mNo checksum\033[0m: %s ] \"%s.md5\" not found\n", job->m_name,
                job->m_locator);
        } else if (fetched == Fetch::MISMATCH) {
            say("      [ \033[1;31mChecksum mismatch\033[0m: %s ]\n", job->m_name);
        } else if (fetched == Fetch::LOST) {
            say("connection lost !\n");
            return false;
        }
    }
    if (update->m_verbose) {
        say(" * Downloaded %lu files in %lu ms\n", count, static_cast<unsigned long>(spent));
    }
    return s_stop.load() == 0;
}

// The processes mapping library (signalled when signal is not 0); -1 when the table cannot
// be read.
int library_users(const char *library, int signal, bool verbose)
{
    tarvik_ps_t *list = tarvik_open_ps_ex(TARVIK_PS_EXE | TARVIK_PS_MAPS);
    if (list == nullptr) {
        return -1;
    }
    int count = 0;
    for (tarvik_ps_t *record = list; record != nullptr; record = record->m_next) {
        if (tarvik_ps_maps_library(record, library) != 1) {
            continue;
        }
        ++count;
        if (signal != 0) {
            if (verbose) {
                say("      [ Terminate: %lu %s (signal %d) ]\n",
                    static_cast<unsigned long>(record->m_pid),
                    record->m_name != nullptr ? record->m_name : "", signal);
            }
            tarvik_kill(static_cast<int>(record->m_pid), signal);
        }
    }
    tarvik_close_ps(list);
    return count;
}

// SIGTERM, a grace period, then SIGKILL until nobody maps library (bounded).
void terminate_users(const char *target, bool verbose)
{
    // The process table names mapped files by their resolved paths.
    char resolved[PATH_MAX];
    const char *library = realpath(target, resolved) != nullptr ? resolved : target;
    if (library_users(library, SIGTERM, verbose) <= 0) {
        return;
    }
    for (int tick = 0; tick < TERMINATE_GRACE_SECONDS * 10; ++tick) {
        tarvik_sleep_wait(0, 100000);
        if (library_users(library, 0, false) <= 0) {
            return;
        }
    }
    for (int tick = 0; tick < 50 && library_users(library, SIGKILL, verbose) > 0; ++tick) {
        tarvik_sleep_wait(0, 100000);
    }
}

// Copies source to destination (created with mode), flushed to storage; false leaves no
// destination behind.
bool copy_file(const char *source, const char *destination, uint32_t mode)
{
    const int in = open(source, O_RDONLY | O_CLOEXEC);
    const int out = open(destination, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    void *block = tarvik_alloc_tag(TARVIK_FTP_BLOCK_SIZE, TARVIK_TAG);
    bool ok = in >= 0 && out >= 0 && block != nullptr;
    while (ok) {
        const ssize_t length = read(in, block, TARVIK_FTP_BLOCK_SIZE);
        if (length <= 0) {
            ok = length == 0;
            break;
        }
        ok = tarvik_write_fill(out, block, static_cast<size_t>(length), -1) == length;
    }
    ok = ok && fchmod(out, mode) == 0 && fsync(out) == 0;
    tarvik_check_free_tag(block, TARVIK_TAG);
    tarvik_close(in);
    if (out >= 0 && close(out) != 0) {
        ok = false;
    }
    if (!ok && out >= 0) {
        unlink(destination);
    }
    return ok;
}

// Makes the parent directory of path (0755, with its parents) when it is missing.
bool make_parent(const char *path)
{
    char *directory = tarvik_alloc_dirname_tag(path, TARVIK_TAG);
    const bool ok = directory != nullptr &&
                    (tarvik_is_directory(directory) == 1 || tarvik_mkdir(directory, 0755) == 0);
    tarvik_check_free_tag(directory, TARVIK_TAG);
    return ok;
}

// Stages source as fresh beside the target: moved there when both sit on one file system
// (the download is already flushed) unless source is to be kept, else copied and flushed.
bool stage_file(const char *source, const char *fresh, uint32_t mode, bool keep_source)
{
    unlink(fresh);
    if (!keep_source && rename(source, fresh) == 0) {
        return chmod(fresh, mode) == 0;
    }
    return copy_file(source, fresh, mode);
}

// Puts fresh in place of target, the previous file reachable as old until then (a hard link,
// else moved aside and back on failure). False leaves target as it was.
bool replace_target(const char *fresh, const char *target, const char *old, bool existed)
{
    if (!existed) {
        return rename(fresh, target) == 0;
    }
    unlink(old);
    if (link(target, old) == 0) {
        const bool ok = rename(fresh, target) == 0;
        unlink(old);
        return ok;
    }
    if (rename(target, old) != 0) {
        return false;
    }
    if (rename(fresh, target) != 0) {
        rename(old, target);
        return false;
    }
    unlink(old);
    return true;
}

// Puts source in place of target through TARGET.new (flushed, then renamed over target) and
// TARGET.old; on failure target is as it was and no TARGET.new is left.
bool install_file(const char *source, const char *target, uint32_t mode, bool keep_source)
{
    char *fresh = tarvik_alloc_sprintf("%s.new", target);
    char *old = tarvik_alloc_sprintf("%s.old", target);
    bool ok = fresh != nullptr && old != nullptr;
    struct stat previous;
    bool existed = ok && lstat(target, &previous) == 0;
    if (ok && !existed && lstat(old, &previous) == 0 && rename(old, target) == 0) {
        // A power cut between moving the previous file aside and putting the new one in
        // place: the previous file comes back first.
        existed = true;
    }
    ok = ok && (existed || make_parent(target)) && stage_file(source, fresh, mode, keep_source);
    // The owner of the file stays its owner (only root can give it away).
    if (ok && existed && chown(fresh, previous.st_uid, previous.st_gid) != 0 && errno != EPERM) {
        ok = false;
    }
    // The new file is on storage before its rename: after a power cut the name holds
    // either the whole previous file or the whole new one. The renames themselves are
    // flushed once, after the last file.
    ok = ok && replace_target(fresh, target, old, existed);
    if (fresh != nullptr) {
        unlink(fresh);
    }
    tarvik_check_free_tag(fresh, TARVIK_TAG);
    tarvik_check_free_tag(old, TARVIK_TAG);
    return ok;
}

void install_all(Update *update)
{
    bool installed = false;
    for (Job *job = update->m_jobs; job != nullptr && s_stop.load() == 0; job = job->m_next) {
        if (!job->m_fetched) {
            continue;
        }
        if (job->m_terminate) {
            terminate_users(job->m_target, update->m_verbose);
        }
        say(" * Installing \"%s\"...\n", job->m_target);
        if (install_file(job->m_temp, job->m_target, job->m_mode, !update->m_clean)) {
            installed = true;
        } else {
            say("      [ \033[1;31mCopy failed\033[0m: %s ]\n", job->m_name);
        }
        if (update->m_clean) {
            unlink(job->m_temp);
        }
    }
    if (installed) {
        sync();
    }
}

// Whether path names something inside directory. Only the copy that update downloaded into
// the temporary directory removes itself: do_update started by hand from an installed link
// must not delete that link.
bool inside(const char *path, const char *directory)
{
    const size_t length = directory != nullptr ? strlen(directory) : 0;
    return length > 0 && strncmp(path, directory, length) == 0 &&
           (path[length] == '/' || directory[length - 1] == '/') &&
           strstr(path + length, "/../") == nullptr;
}

void tarvik_do_update_destroy(Update *update)
{
    if (update->m_clean && update->m_temp_prefix != nullptr) {
        say(" * Removing temporary(\"%s\")...\n", update->m_temp_prefix);
        tarvik_delete(update->m_temp_prefix);
    }
    tarvik_close_ftp(update->m_ftp);
    while (update->m_jobs != nullptr) {
        Job *next = update->m_jobs->m_next;
        free_job(update->m_jobs);
        update->m_jobs = next;
    }
    tarvik_check_free_tag(update->m_root_suffix, TARVIK_TAG);
    tarvik_check_free_tag(update->m_misc_suffix, TARVIK_TAG);
    tarvik_check_free_tag(update->m_root_prefix, TARVIK_TAG);
    tarvik_check_free_tag(update->m_temp_prefix, TARVIK_TAG);
    const char *self = update->m_self_exec;
    if (update->m_clean && self != nullptr && (self[0] == '.' || self[0] == '/') &&
        inside(self, update->m_temp_pathname)) {
        say(" * Removing self_exec(\"%s\")...\n", self);
        unlink(self);
    }
    tarvik_del_signal(update->m_interrupt);
}

int run_do_update(const vexa::Arguments &arguments)
{
    Update update{};
    s_stop.store(0);
    update.m_interrupt = tarvik_add_signal(SIGINT, on_interrupt, nullptr);
    int status = 1;
    if (!tarvik_do_update_init(arguments, &update)) {
        say("do_update_init failed !\n");
    } else if (connect_and_login(&update) == 0) {
        if (!plan(&update)) {
            say("not enough memory !\n");
        } else if (fetch_all(&update)) {
            install_all(&update);
            status = s_stop.load() != 0 ? 1 : 0;
        }
        if (s_stop.load() != 0) {
            say("update interrupted !\n");
        }
    }
    tarvik_do_update_destroy(&update);
    return status;
}

// Console and error output go nowhere with --quiet while the applet runs.
struct QuietOutput {
    explicit QuietOutput(bool quiet) : m_quiet(quiet)
    {
        if (m_quiet) {
            tarvik_set_puts_handler(tarvik_quiet_puts, &m_out);
            tarvik_set_error_puts_handler(tarvik_quiet_puts, &m_error);
        }
    }
    ~QuietOutput()
    {
        if (m_quiet) {
            tarvik_set_puts_handler(m_out, nullptr);
            tarvik_set_error_puts_handler(m_error, nullptr);
        }
    }
    QuietOutput(const QuietOutput &) = delete;
    QuietOutput &operator=(const QuietOutput &) = delete;
    bool m_quiet;
    tarvik_puts_handler_t m_out = nullptr;
    tarvik_puts_handler_t m_error = nullptr;
};

} // namespace

int tarvik_multicall_update_main(int argc, char **argv)
{
    vexa::Arguments arguments(argc, argv, UPDATE_USAGE);
    if (!arguments.ok()) {
        return 1;
    }
    if (arguments.has(HELP) || arguments.operand_count() > 0) {
        arguments.usage(arguments.program_name());
        return arguments.has(HELP) ? 0 : 1;
    }
    QuietOutput quiet(arguments.has(QUIET));
    return run_update(arguments);
}

int tarvik_multicall_do_update_main(int argc, char **argv)
{
    vexa::Arguments arguments(argc, argv, DO_UPDATE_USAGE);
    if (!arguments.ok()) {
        return 1;
    }
    if (arguments.has(D_HELP) || arguments.operand_count() > 3) {
        arguments.usage(arguments.program_name());
        return arguments.has(D_HELP) ? 0 : 1;
    }
    QuietOutput quiet(arguments.has(D_QUIET));
    return run_do_update(arguments);
}
