// Moving an unpacked release into the install folder, all or nothing: see
// staged_install.h. Renames within one file system need no free space, so once
// the release is unpacked, moving it in cannot fail for want of space; and every
// rename is journalled, so any other failure can be undone.
#include "staged_install.h"

#include "log.h"

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

// ---- Clearing work folders ----------------------------------------------------------

// Gives the owner full access to every directory and write access to every file
// below path (links are left alone: changing a mode through one would reach
// outside), so that all of it can be removed.
static void make_tree_removable(const fs::path& path)
{
    std::error_code error;
    fs::file_status status = fs::symlink_status(path, error);
    if (error || fs::is_symlink(status))
        return;
    if (!fs::is_directory(status)) {
        fs::permissions(path, fs::perms::owner_write, fs::perm_options::add, error);
        return;
    }
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, error);
    for (fs::directory_iterator it(path, error), end; !error && it != end; it.increment(error))
        make_tree_removable(it->path());
}

bool staged_install_clear(const char* path)
{
    std::error_code error;
    if (!fs::exists(fs::symlink_status(path, error)))
        return true;
    make_tree_removable(path);
    fs::remove_all(path, error);
    if (!fs::exists(fs::symlink_status(path)))
        return true;
    log_trace("cannot remove %s: %s", path, error ? error.message().c_str() : "it is still there");
    for (int n = 1; n < 1000; n++) {
        std::string stale = std::string(path) + ".stale-" + std::to_string(n);
        if (fs::exists(fs::symlink_status(stale, error)))
            continue;
        fs::rename(path, stale, error);
        if (!error) {
            log_trace("moved %s aside to %s", path, stale.c_str());
            return true;
        }
        log_trace("cannot move %s aside: %s", path, error.message().c_str());
        return false;
    }
    return false;
}

// ---- The move ------------------------------------------------------------------------

// One staged entry, in the order of a walk that lists a directory before its contents.
struct staged_entry {
    fs::path relative;
    bool directory;
    fs::perms mode;
};

// One step done to the install folder, undone in reverse order on failure.
struct install_step {
    enum { placed_file, made_directory, moved_aside } kind;
    fs::path target;
    fs::path aside;    // moved_aside: where the old entry waits
    fs::perms mode;    // made_directory: the release's mode for it
};

struct install_move {
    fs::path staging, install, replaced;
    std::vector<staged_entry> entries;
    std::vector<install_step> steps;
    int aside_count;
};

// Lists the staging folder, opening each directory to its owner on the way (the
// release's own modes are applied to the installed copies at the end).
static bool list_staged(install_move* move)
{
    std::error_code error;
    fs::recursive_directory_iterator it(move->staging, error), end;
    for (; !error && it != end; it.increment(error)) {
        fs::file_status status = it->symlink_status(error);
        if (error)
            break;
        fs::path relative = it->path().lexically_relative(move->staging);
        if (fs::is_directory(status)) {
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, error);
            if (error)
                break;
            move->entries.push_back({ relative, true, status.permissions() });
        } else if (fs::is_regular_file(status)) {
            move->entries.push_back({ relative, false, status.permissions() });
        } else {
            log_trace("install: skipping %s: neither a file nor a directory", it->path().string().c_str());
        }
    }
    if (error)
        log_trace("install: cannot read %s: %s", move->staging.string().c_str(), error.message().c_str());
    return !error;
}

static bool move_aside(install_move* move, const fs::path& target)
{
    std::error_code error;
    if (move->aside_count == 0 && !fs::create_directory(move->replaced, error) && error) {
        log_trace("install: cannot create %s: %s", move->replaced.string().c_str(), error.message().c_str());
        return false;
    }
    fs::path aside = move->replaced / std::to_string(move->aside_count++);
    fs::rename(target, aside, error);
    if (error) {
        log_trace("install: cannot move %s aside: %s", target.string().c_str(), error.message().c_str());
        return false;
    }
    move->steps.push_back({ install_step::moved_aside, target, aside, fs::perms::none });
    return true;
}

static bool install_entry(install_move* move, const staged_entry& entry)
{
    std::error_code error;
    const fs::path target = move->install / entry.relative;
    fs::file_status existing = fs::symlink_status(target, error);
    if (entry.directory && fs::is_directory(existing))
        return true;
    // Whatever else stands there, a link included, makes way and is kept for undoing.
    if (fs::exists(existing) && !move_aside(move, target))
        return false;
    if (entry.directory) {
        if (!fs::create_directory(target, error)) {
            log_trace("install: cannot create %s: %s", target.string().c_str(), error.message().c_str());
            return false;
        }
        move->steps.push_back({ install_step::made_directory, target, {}, entry.mode });
        return true;
    }
    fs::rename(move->staging / entry.relative, target, error);
    if (error) {
        log_trace("install: cannot move %s into place: %s", target.string().c_str(), error.message().c_str());
        return false;
    }
    move->steps.push_back({ install_step::placed_file, target, {}, fs::perms::none });
    return true;
}

static void undo_steps(install_move* move)
{
    for (auto step = move->steps.rbegin(); step != move->steps.rend(); ++step) {
        std::error_code error;
        if (step->kind == install_step::moved_aside)
            fs::rename(step->aside, step->target, error);
        else
            fs::remove(step->target, error);
        if (error)
            log_trace("install: cannot restore %s: %s", step->target.string().c_str(), error.message().c_str());
    }
    move->steps.clear();
}

// The release's modes for the directories it brought, deepest first, so that a
// directory closed to its owner never stands above one still to be changed.
static void apply_directory_modes(const install_move* move)
{
    for (auto step = move->steps.rbegin(); step != move->steps.rend(); ++step) {
        if (step->kind != install_step::made_directory)
            continue;
        std::error_code error;
        fs::permissions(step->target, step->mode, error);
        if (error)
            log_trace("install: cannot apply the mode of %s: %s", step->target.string().c_str(),
                      error.message().c_str());
    }
}

bool staged_install_move(const char* staging, const char* install, const char* replaced)
{
    install_move move;
    move.staging = staging;
    move.install = install;
    move.replaced = replaced;
    move.aside_count = 0;
    if (!staged_install_clear(replaced) || !list_staged(&move))
        return false;
    for (const staged_entry& entry : move.entries) {
        if (!install_entry(&move, entry)) {
            undo_steps(&move);
            staged_install_clear(replaced);
            log_trace("install: %s left as it was", install);
            return false;
        }
    }
    apply_directory_modes(&move);
    staged_install_clear(replaced);
    return true;
}
