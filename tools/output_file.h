// output_file: where the tool's output goes, written so that a failed run leaves
// nothing behind and an existing file keeps its mode, links and content until the
// new content is complete.
#ifndef VRJ_TOOLS_OUTPUT_FILE_H
#define VRJ_TOOLS_OUTPUT_FILE_H

#include <sys/stat.h>

#include <cstdio>
#include <string>

namespace tool {

// How OUT is written, decided from what the path names (symlinks followed):
// - "-": standard output, as it is (refused when it is a terminal);
// - nothing, or a regular file with one link: a temporary file in the same
//   directory, renamed over the target once complete (the old file's mode,
//   and its owner where allowed, carried over). The temporary file has no
//   name (O_TMPFILE) until it is linked under a short one just before the
//   rename; where the filesystem has no unnamed files it is made under that
//   short name at once;
// - a regular file with several links, or one whose folder takes no new
//   file: the temporary file (elsewhere in the second case), copied into the
//   target in place once complete, so every link sees the new content;
// - a device, FIFO or socket: opened (or connected to) and written in place.
// A directory, or a regular file the user may not write, is refused. An
// existing regular file is opened at the checks (without following a link
// planted since) and written through that descriptor, so a path swapped
// meanwhile cannot redirect the writing.
class OutputFile {
public:
    // Looks at the path; creates and opens nothing.
    explicit OutputFile(const std::string& path);
    ~OutputFile();  // without commit(), the temporary file is removed
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // True when OUT is the file st describes (same device and inode), and
    // not a terminal or socket, which carry both directions.
    bool isFile(const struct stat& st) const;
    // Creates the temporary file or opens the target; the stream to write.
    std::FILE* open();
    std::FILE* file() const { return m_file; }
    // The name OUT was given as, for messages.
    const std::string& name() const { return m_name; }
    // Completes the output: flushes, then renames or copies into place.
    void commit();
    // Set by open() when the folder takes no temporary file and the target
    // is filled in place once complete instead: the line that says so.
    const std::string& notice() const { return m_notice; }

private:
    enum class Kind { Stdout, Replace, CopyBack, InPlace };
    void openTemp();
    void openInPlace();
    void copyBack();
    void linkAndRename();
    void discard();
    [[noreturn]] void fail(int err) const;

    std::string m_name;    // as given
    std::string m_target;  // the path written, symlinks resolved
    Kind m_kind = Kind::Replace;
    bool m_exists = false;
    struct stat m_st {};
    std::string m_temp;  // the temporary file's name while it has one
    std::FILE* m_file = nullptr;
    int m_targetFd = -1;  // an existing regular target, opened at the checks
    std::string m_notice;
};

// Installs the handlers that remove an unfinished temporary file when the
// tool is ended by a signal it may catch (SIGINT, SIGTERM, SIGHUP, SIGQUIT,
// SIGPIPE, SIGALRM, SIGUSR1, SIGUSR2, SIGXFSZ, SIGXCPU, SIGVTALRM, SIGPROF,
// SIGABRT; a signal the tool was started ignoring stays ignored). An unnamed
// temporary file goes with the process whatever ends it.
void installSignalCleanup();

}  // namespace tool

#endif
