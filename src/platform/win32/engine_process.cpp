/*
 * Finds, inspects, starts and ends processes on Windows, and counts processors and probes ports.
 * There are three ways to start a program: hand_over_to_server() leaves it running behind this
 * command, run_in_foreground() shares the console and waits, and run_for_output() captures its
 * standard output within limits. Each builds one command line with command_line_of() and passes
 * the program separately, so Windows does not guess the program from the line. Process ids are
 * reused, which is why running_process() also gives the start time and image name.
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <thread>

#include "platform/engine_system.hpp"
#include "platform/platform.hpp"
#include "platform/win32/process_internal.hpp"
#include "platform/win32/wide.hpp"

namespace orvane::platform {
namespace {

// Joins the two halves into one count of 100 ns ticks: high 1 and low 2 give 4294967298.
std::uint64_t file_time(const FILETIME& time) {
    return (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

// Either slash separates, and a path without one is returned whole.
std::wstring file_name_of(const std::wstring& path) {
    const std::size_t cut = path.find_last_of(L"\\/");
    return cut == std::wstring::npos ? path : path.substr(cut + 1);
}

}  // namespace

ProcessId current_process_id() { return GetCurrentProcessId(); }

std::optional<std::string> own_executable() {
    // About the longest path Windows allows. A path that does not fit is cut and its length
    // reported as the buffer's size, hence the >= below.
    std::wstring buffer(32768, L'\0');
    const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0 || length >= buffer.size()) return std::nullopt;
    return win32::to_utf8(std::wstring_view(buffer.data(), length));
}

// Windows has no execute permission bit to test as POSIX does, so any regular file passes.
bool is_executable_file(const std::string& path) {
    const auto info = file_info(path);
    return info.ok() && info.value().is_regular_file;
}

std::optional<std::string> find_program(std::string_view name) {
    if (auto found = win32::search_program(win32::to_wide(name))) return win32::to_utf8(*found);
    return std::nullopt;
}

// Gives nothing for a process that has ended or cannot be opened. If only one of the later queries
// fails, the facts still come back with that field at its default.
std::optional<ProcessFacts> running_process(ProcessId pid) {
    // A larger id would be cut by the cast to DWORD and could name an unrelated process.
    if (pid == 0 || pid > MAXDWORD) return std::nullopt;
    // SYNCHRONIZE is what the wait below needs; the limited query right is enough for the times
    // and the image name.
    win32::UniqueHandle process(
        OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, static_cast<DWORD>(pid)));
    if (!process.valid()) return std::nullopt;
    // An ended process stays open to whoever holds a handle to it.
    if (WaitForSingleObject(process.get(), 0) != WAIT_TIMEOUT) return std::nullopt;
    ProcessFacts facts;
    FILETIME created{}, exited{}, kernel{}, user{};
    if (GetProcessTimes(process.get(), &created, &exited, &kernel, &user)) {
        facts.started = file_time(created);
    }
    std::wstring image(32768, L'\0');
    DWORD length = static_cast<DWORD>(image.size());
    if (QueryFullProcessImageNameW(process.get(), 0, image.data(), &length)) {
        // length now holds the characters written, without the terminator.
        image.resize(length);
        facts.image = win32::to_utf8(file_name_of(image));
    }
    return facts;
}

// The grace period and its callback go unused here. Termination is only requested: the process may
// still exist when this returns, and wait_for_exit() can wait for its end.
void stop_process(ProcessId pid, std::chrono::milliseconds, const std::function<bool()>&) {
    // A console program without a console of its own cannot be asked to end;
    // llama-server keeps nothing that would need it to.
    win32::UniqueHandle process(OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid)));
    if (process.valid()) TerminateProcess(process.get(), 1);
}

// Starts the server with its output going to the log and returns its id without waiting for it.
// started() gets the id while the process is still suspended, before any of the program's code has
// run. If it returns false, the process is ended, so no server is left running without a record.
Result<ProcessId> hand_over_to_server(const std::string& program,
                                      const std::vector<std::string>& args, const std::string& log,
                                      const std::function<bool(ProcessId)>& started) {
    const std::wstring application = win32::to_wide(program);
    auto built = win32::command_line_of(program, args);
    if (!built) return built.error();
    // CreateProcessW may write into the command line, so it needs this modifiable copy.
    std::wstring line = std::move(built).value();

    // A handle must be inheritable itself, besides being in the list below, to reach the child.
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    win32::UniqueHandle input(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                          &inheritable, OPEN_EXISTING, 0, nullptr));
    if (!input.valid()) return win32::system_error();
    // Appended to, and readable (and removable) while the server runs.
    win32::UniqueHandle output(CreateFileW(win32::to_wide(log).c_str(), FILE_APPEND_DATA,
                                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                           &inheritable, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!output.valid()) return win32::system_error();

    // Only these two handles reach the server, which outlives this command.
    HANDLE handles[] = {input.get(), output.get()};
    SIZE_T size = 0;
    // This call is expected to fail; it only reports the size needed. The second one sets up the
    // list in storage.
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<char> storage(size);
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
    if (!InitializeProcThreadAttributeList(attributes, 1, 0, &size)) return win32::system_error();
    // Declared after storage, so the list is deleted before its memory goes, on every return.
    struct ListGuard {
        LPPROC_THREAD_ATTRIBUTE_LIST list;
        ~ListGuard() { DeleteProcThreadAttributeList(list); }
    } guard{attributes};
    // The list keeps a pointer to handles, not a copy, so the array must live until the list is
    // deleted.
    if (!UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles,
                                   sizeof handles, nullptr, nullptr)) {
        return win32::system_error();
    }

    STARTUPINFOEXW startup{};
    // The size of the extended structure, which together with EXTENDED_STARTUPINFO_PRESENT makes
    // Windows read the attribute list.
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = input.get();
    startup.StartupInfo.hStdOutput = output.get();
    startup.StartupInfo.hStdError = output.get();
    startup.lpAttributeList = attributes;
    // No console window; a process group of its own, so a Ctrl+C typed in the
    // console that ran this command does not end the server; suspended until
    // its record is written.
    const DWORD flags = CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT | CREATE_NO_WINDOW |
                        CREATE_NEW_PROCESS_GROUP | CREATE_SUSPENDED;
    PROCESS_INFORMATION process{};
    // Inheritance has to be TRUE for the handle list to work; the list then narrows it to the two
    // handles.
    if (!CreateProcessW(application.c_str(), line.data(), nullptr, nullptr, TRUE, flags, nullptr,
                        nullptr, &startup.StartupInfo, &process)) {
        return win32::system_error();
    }
    win32::UniqueHandle process_handle(process.hProcess);
    win32::UniqueHandle thread_handle(process.hThread);
    if (!started(process.dwProcessId)) {
        TerminateProcess(process.hProcess, 1);
        return Error{"cannot record the server"};
    }
    // From here on the server runs by itself; closing the two handles at return does not affect
    // it.
    ResumeThread(process.hThread);
    return static_cast<ProcessId>(process.dwProcessId);
}

// An error means that the program could not be started; once it has run, its exit code is the
// value, whatever it is.
Result<int> run_in_foreground(const std::string& program, const std::vector<std::string>& args) {
    const std::wstring application = win32::to_wide(program);
    auto built = win32::command_line_of(program, args);
    if (!built) return built.error();
    std::wstring line = std::move(built).value();
    // The same console and standard streams as this command: Ctrl+C reaches
    // both, and this command has nothing to do but wait for the child.
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(application.c_str(), line.data(), nullptr, nullptr, FALSE,
                        CREATE_UNICODE_ENVIRONMENT, nullptr, nullptr, &startup, &process)) {
        return win32::system_error();
    }
    win32::UniqueHandle process_handle(process.hProcess);
    win32::UniqueHandle thread_handle(process.hThread);
    WaitForSingleObject(process.hProcess, INFINITE);
    // Stays 1, a failure, if the exit code cannot be read.
    DWORD status = 1;
    GetExitCodeProcess(process.hProcess, &status);
    return static_cast<int>(status);
}

// Collects standard output only: errors go to the null device, and input from there is empty.
// Output beyond max_bytes is read and dropped, so a talkative program is not blocked by a full
// pipe. A program still running after limit is ended and marked timed_out, with the output so far
// kept.
Result<ProgramOutput> run_for_output(const std::string& program, const std::vector<std::string>& args,
                                     std::chrono::milliseconds limit, std::size_t max_bytes) {
    const std::wstring application = win32::to_wide(program);
    auto built = win32::command_line_of(program, args);
    if (!built) return built.error();
    std::wstring line = std::move(built).value();

    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE read_raw = nullptr, write_raw = nullptr;
    if (!CreatePipe(&read_raw, &write_raw, &inheritable, 0)) return win32::system_error();
    win32::UniqueHandle reading(read_raw), writing(write_raw);
    // Both ends were created inheritable; the reading end is for this process alone.
    SetHandleInformation(reading.get(), HANDLE_FLAG_INHERIT, 0);
    win32::UniqueHandle null_device(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE,
                                                FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                                                OPEN_EXISTING, 0, nullptr));
    if (!null_device.valid()) return win32::system_error();

    // Only these handles reach the program.
    HANDLE handles[] = {null_device.get(), writing.get()};
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<char> storage(size);
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
    if (!InitializeProcThreadAttributeList(attributes, 1, 0, &size)) return win32::system_error();
    struct ListGuard {
        LPPROC_THREAD_ATTRIBUTE_LIST list;
        ~ListGuard() { DeleteProcThreadAttributeList(list); }
    } guard{attributes};
    if (!UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles,
                                   sizeof handles, nullptr, nullptr)) {
        return win32::system_error();
    }
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = null_device.get();
    startup.StartupInfo.hStdOutput = writing.get();
    startup.StartupInfo.hStdError = null_device.get();
    startup.lpAttributeList = attributes;
    const DWORD flags = CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT | CREATE_NO_WINDOW;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(application.c_str(), line.data(), nullptr, nullptr, TRUE, flags, nullptr,
                        nullptr, &startup.StartupInfo, &process)) {
        return win32::system_error();
    }
    win32::UniqueHandle process_handle(process.hProcess);
    win32::UniqueHandle thread_handle(process.hThread);
    // Now only the program's side holds the writing end open. Once that is closed and the pipe is
    // empty, PeekNamedPipe fails and drain() stops.
    writing.reset();

    ProgramOutput result;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char buffer[4096];
    // Read what is there whenever it is there, so a full pipe never stalls
    // the program, and look at the clock in between.
    auto drain = [&] {
        DWORD available = 0;
        // Peeking does not block, and reading no more than what is available returns at once, so a
        // silent program cannot hold up the loop.
        while (PeekNamedPipe(reading.get(), nullptr, 0, nullptr, &available, nullptr) && available > 0) {
            DWORD got = 0;
            if (!ReadFile(reading.get(), buffer, std::min<DWORD>(available, sizeof buffer), &got, nullptr) ||
                got == 0) {
                return;
            }
            // The inner min keeps the subtraction from wrapping. With max_bytes 10000 and 8192
            // bytes held, room is 1808, so a chunk of 4096 adds 1808 bytes and later ones add
            // none.
            const std::size_t room = max_bytes - std::min(max_bytes, result.output.size());
            result.output.append(buffer, std::min<std::size_t>(room, got));
        }
    };
    for (;;) {
        drain();
        // Waiting 10 ms paces the polling, yet ends early when the program does.
        if (WaitForSingleObject(process.hProcess, 10) == WAIT_OBJECT_0) break;
        if (std::chrono::steady_clock::now() > deadline) {
            result.timed_out = true;
            TerminateProcess(process.hProcess, 1);
            // TerminateProcess returns before the process is gone; this gives it up to five
            // seconds, so that the last drain() comes after its final writes.
            WaitForSingleObject(process.hProcess, 5000);
            break;
        }
    }
    // Picks up what was written between the last look and the exit.
    drain();
    DWORD status = 0;
    // After a timeout the code would only be the 1 given to TerminateProcess, so status keeps its
    // default.
    if (!result.timed_out && GetExitCodeProcess(process.hProcess, &status)) {
        result.status = static_cast<int>(status);
    }
    return result;
}

// False only when the process is still running after limit. An id that cannot be opened counts as
// ended.
bool wait_for_exit(ProcessId pid, std::chrono::milliseconds limit) {
    win32::UniqueHandle process(OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid)));
    if (!process.valid()) return true;
    return WaitForSingleObject(process.get(), static_cast<DWORD>(limit.count())) != WAIT_TIMEOUT;
}

// llama-server's HTTP library binds with SO_EXCLUSIVEADDRUSE on Windows, so a
// plain bind fails exactly where its would.
bool loopback_port_free(std::uint16_t port) {
    // Winsock must be started before any socket call. The static does this once, on the first
    // call, and keeps the result for later ones.
    static const bool ready = [] {
        WSADATA data{};
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    if (!ready) return false;
    // Not inheritable, so a child started meanwhile cannot keep the port taken.
    const SOCKET s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) return false;
    BOOL exclusive = TRUE;
    setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
               sizeof exclusive);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The socket is bound but never listens, and closing it frees the port again. The answer holds
    // for this moment only: another program may take the port before the caller does.
    const bool bound = bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    closesocket(s);
    return bound;
}

// Counts what this process may use, not all that the machine has. For a mask of 0x0F on a machine
// with cores at 0x03, 0x0C, 0x30 and 0xC0, logical is 4 and cores is 2, as only the first two
// overlap the mask.
ProcessorCount processors() {
    ProcessorCount count;
    DWORD_PTR mine = 0, system = 0;
    // The mask can be 0 for a process with threads in several processor groups, so the system-wide
    // count is used then.
    if (GetProcessAffinityMask(GetCurrentProcess(), &mine, &system) && mine != 0) {
        count.logical = __builtin_popcountll(static_cast<unsigned long long>(mine));
    } else {
        count.logical = static_cast<int>(logical_processor_count());
    }
    // Stands if the core layout cannot be read.
    count.cores = count.logical;
    DWORD length = 0;
    // The first call only asks for the buffer size.
    GetLogicalProcessorInformationEx(RelationProcessorCore, nullptr, &length);
    std::vector<char> buffer(length);
    auto* first = reinterpret_cast<SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX*>(buffer.data());
    if (length > 0 && GetLogicalProcessorInformationEx(RelationProcessorCore, first, &length)) {
        // Cores with at least one processor this process may use.
        int cores = 0;
        for (DWORD at = 0; at < length;) {
            auto* entry = reinterpret_cast<SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX*>(buffer.data() + at);
            const GROUP_AFFINITY& group = entry->Processor.GroupMask[0];
            // The mask is applied to group 0 alone; cores in other groups are counted without a
            // check, and the min below keeps the total within logical.
            if (group.Group != 0 || (group.Mask & mine) != 0 || mine == 0) ++cores;
            // Entries differ in length, so each one's own Size leads to the next.
            at += entry->Size;
        }
        if (cores > 0) count.cores = std::min(cores, count.logical);
    }
    return count;
}

}  // namespace orvane::platform
