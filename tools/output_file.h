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
// - "-": standard output, as it is;
// - nothing, or a regular file with one link: a temporary file in the same
//   directory, renamed over the target once complete (the old file's mode,
//   and its owner where allowed, carried over);
// - a regular file with several links: the same temporary file, copied into
//   the target in place once complete, so every link sees the new content;
// - a device, FIFO or socket: opened (or connected to) and written in place.
// A directory, or a regular file the user may not write, is refused.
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

private:
    enum class Kind { Stdout, Replace, CopyBack, InPlace };
    void openTemp();
    void openInPlace();
    void copyBack();
    void discard();
    [[noreturn]] void fail(int err) const;

    std::string m_name;    // as given
    std::string m_target;  // the path written, symlinks resolved
    Kind m_kind = Kind::Replace;
    bool m_exists = false;
    struct stat m_st {};
    std::string m_temp;
    std::FILE* m_file = nullptr;
};

// Installs the handlers that remove an unfinished temporary file when the
// tool is interrupted (SIGINT, SIGTERM, SIGHUP).
void installSignalCleanup();

}  // namespace tool

#endif
