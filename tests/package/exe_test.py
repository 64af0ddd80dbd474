#!/usr/bin/env python3
"""Checks what Windows reads of a zibex.exe before it runs it: the oldest Windows its header
names, which must be the one the documents name; that every call it imports is in that
Windows; and its version resource and manifest.

Usage: exe_test.py objdump zibex.exe version docs/windows.md README.md
"""
import re
import subprocess
import sys

# The Windows versions by number, as the header holds them and as the documents name them.
NAMES = {"Windows 2000": (5, 0), "Windows XP": (5, 1), "Windows Vista": (6, 0),
         "Windows 7": (6, 1), "Windows 8": (6, 2), "Windows 8.1": (6, 3), "Windows 10": (10, 0)}

# The Windows that first had each call zibex.exe imports (32-bit and 64-bit builds), from
# the "minimum supported client" of each KERNEL32 call's documentation and the exports of
# msvcrt.dll by release. An import not listed fails the test: add it with its version.
ADDED = {
    (4, 0): """  # Windows NT 4.0 had these already
        CloseHandle CreateDirectoryW CreateEventA CreateFileW CreateSemaphoreA
        DeleteCriticalSection DeleteFileW DeviceIoControl DuplicateHandle
        EnterCriticalSection ExitProcess FileTimeToSystemTime FindClose FindFirstFileW
        FormatMessageA FreeLibrary GetConsoleMode GetCurrentProcess GetCurrentProcessId
        GetCurrentThread GetCurrentThreadId GetFileAttributesExW GetFileAttributesW
        GetProcessTimes GetSystemTimeAdjustment GetThreadTimes
        QueryPerformanceCounter QueryPerformanceFrequency SetSystemTime
        GetFileInformationByHandle GetFileType GetFullPathNameW GetHandleInformation
        GetLastError GetModuleHandleA GetModuleHandleW GetProcAddress
        GetProcessAffinityMask GetStartupInfoA GetStdHandle GetSystemInfo
        GetSystemTimeAsFileTime GetThreadContext GetThreadPriority GetTickCount
        InitializeCriticalSection IsDBCSLeadByte IsDebuggerPresent LCMapStringW
        LeaveCriticalSection LoadLibraryA LoadLibraryW LocalFree MoveFileExW
        MultiByteToWideChar OpenProcess OutputDebugStringA PeekNamedPipe RaiseException
        ReadFile ReleaseSemaphore RemoveDirectoryW ResetEvent ResumeThread
        SetConsoleCtrlHandler SetEndOfFile SetEvent SetFileAttributesW SetFileTime
        SetLastError SetProcessAffinityMask SetThreadContext SetThreadPriority
        SetUnhandledExceptionFilter Sleep SuspendThread TlsAlloc TlsFree TlsGetValue
        TlsSetValue TryEnterCriticalSection UnhandledExceptionFilter VirtualProtect
        VirtualQuery WaitForMultipleObjects WaitForSingleObject WideCharToMultiByte
        WriteConsoleW WriteFile
        abort _acmdln _amsg_exit atoi _beginthreadex calloc _cexit _close _commode
        _endthreadex _errno exit fclose _fdopen ferror fflush fgetc _fileno _fmode fopen
        fprintf fputc fputs fputwc fread free freopen fwprintf fwrite __getmainargs
        __initenv _initterm _iob localeconv _lock longjmp malloc __mb_cur_max memchr
        memcmp memcpy memmove memset _onexit __p__acmdln __p__commode __p__fmode printf
        puts _read realloc __set_app_type _setjmp _setjmp3 setlocale _setmode
        __setusermatherr setvbuf signal strchr strcmp _strdup strerror strlen strncmp
        _ultoa ungetc _unlock vfprintf _wcsicmp wcslen wcsncmp wcspbrk wcsrchr
        __wgetmainargs
    """,
    (5, 0): "GetFileSizeEx IsDBCSLeadByteEx SetFilePointerEx",
    (5, 1): """AddVectoredExceptionHandler RemoveVectoredExceptionHandler RtlCaptureContext
        ___lc_codepage_func ___mb_cur_max_func __iob_func""",
    # The first 64-bit Windows (XP x64 and Server 2003), for the 64-bit unwinding calls.
    (5, 2): "RtlLookupFunctionEntry RtlUnwindEx RtlVirtualUnwind __C_specific_handler",
    (6, 0): """GetTickCount64 InitializeConditionVariable SleepConditionVariableCS
        WakeAllConditionVariable WakeConditionVariable""",
}
# Windows' own DLLs that every supported version has; zibex.exe needs no other.
DLLS = {"KERNEL32.dll", "msvcrt.dll"}
# The manifest's ids of the Windows versions a program was made for.
SUPPORTED_OS = {(6, 0): "e2011457-1546-43c5-a5fe-008deee3d3f0",
                (6, 1): "35138b9a-5d96-4fbd-8e2d-a2440225f93a",
                (6, 2): "4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38",
                (6, 3): "1f676c76-80e1-4239-95bb-83d0f6d0da78",
                (10, 0): "8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a"}

failures = []


def check(condition, message):
    if not condition:
        failures.append(message)


def oldest_named(path):
    """The oldest Windows a document names, in "runs on Windows X or later"."""
    text = " ".join(open(path, encoding="utf-8").read().split())
    named = set(re.findall(r"runs on (Windows [0-9.A-Za-z]+) or later", text))
    check(len(named) == 1 and named <= set(NAMES),
          "%s should name one oldest Windows (runs on Windows X or later): %s" % (path, named))
    return NAMES.get(min(named, default=""), None)


def version_strings(resources):
    """The version resource's strings: each a UTF-16 key, padding to 4 bytes, its value."""
    strings = {}
    for key in ("CompanyName", "FileDescription", "FileVersion", "LegalCopyright",
                "OriginalFilename", "ProductName", "ProductVersion"):
        at = resources.find((key + "\0").encode("utf-16-le"))
        if at < 0 or at % 2:
            continue
        at += len(key) * 2 + 2
        at += -at % 4
        end = at
        while resources[end:end + 2] != b"\0\0":
            end += 2
        strings[key] = resources[at:end].decode("utf-16-le")
    return strings


def main():
    objdump, exe, version, *documents = sys.argv[1:]
    headers = subprocess.run([objdump, "-p", exe], capture_output=True, text=True,
                             check=True).stdout
    oldest = {oldest_named(path) for path in documents}
    check(len(oldest) == 1, "the documents name different oldest Windows versions")
    oldest = min(oldest, key=lambda v: v or (99, 0))

    # The header: an older Windows refuses the program, rather than fail on a missing call.
    field = {name: int(value) for name, value in
             re.findall(r"^(M\w+(?:OSystem|Subsystem)Version)\s+(\d+)", headers, re.M)}
    for kind in ("OSystem", "Subsystem"):
        named = (field.get("Major%sVersion" % kind), field.get("Minor%sVersion" % kind))
        check(named == oldest, "the header's %s version is %s, the documents' %s" %
              (kind, named, oldest))

    # The imports, each in the oldest Windows named.
    added = {name: since for since, names in ADDED.items() for name in names.split()}
    dll = None
    imports = []
    for line in headers.splitlines():
        named = re.match(r"^\s*DLL Name: (\S+)", line)
        if named:
            dll = named.group(1)
            check(dll in DLLS, "imports from %s" % dll)
            continue
        call = re.match(r"^\t[0-9a-f]+\t\s*\d+\s+(\S+)$", line)
        if dll and call:
            imports.append(call.group(1))
    check(len(imports) > 50, "no import table read: %d calls" % len(imports))
    for call in imports:
        since = added.get(call)
        check(since is not None, "%s: not in the table of when each call came" % call)
        check(since is None or oldest is None or since <= oldest,
              "%s came with Windows %s, after the oldest named" % (call, since))

    # The resources: a version (type 16) and a manifest (type 24).
    section = re.search(r"^\s*\d+ \.rsrc\s+([0-9a-f]+)\s+\S+\s+\S+\s+([0-9a-f]+)", subprocess.run(
        [objdump, "-h", exe], capture_output=True, text=True, check=True).stdout, re.M)
    check(section is not None, "no resource section")
    if section:
        size, offset = int(section.group(1), 16), int(section.group(2), 16)
        with open(exe, "rb") as f:
            f.seek(offset)
            resources = f.read(size)
        strings = version_strings(resources)
        for key, value in (("ProductName", "ZIBEX"), ("ProductVersion", version),
                           ("FileVersion", version), ("OriginalFilename", "zibex.exe")):
            check(strings.get(key) == value, "%s is %r, not %r" % (key, strings.get(key), value))
        for key in ("FileDescription", "LegalCopyright", "CompanyName"):
            check(strings.get(key), "no %s" % key)
        manifest = re.search(rb"<\?xml.*?</assembly>", resources, re.S)
        check(manifest is not None, "no manifest")
        text = manifest.group(0).decode() if manifest else ""
        check('level="asInvoker"' in text, "the manifest asks for another execution level")
        for since, guid in SUPPORTED_OS.items():
            if oldest and since >= oldest:
                check("{%s}" % guid in text, "the manifest leaves out Windows %s.%s" % since)
            else:
                check(guid not in text, "the manifest names Windows %s.%s" % since)
    for failure in failures:
        print("FAIL:", failure)
    print("%s: %d imports, oldest Windows %s" % (exe, len(imports), oldest))
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
