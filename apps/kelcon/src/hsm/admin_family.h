// Routines that the HSM administration screens share between their files: the information views, the
// replication and IP filter screens, the users screens and the log retrieval.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

#include "qelvolib.h"

namespace kelcon {

// ---- Screens ----------------------------------------------------------------------------------------

// "Operation cancelled!" on standard error in a layout of its own (PrintCancelled has the usual one);
// returns 1.
int PrintCancelledAs(const char* format);
// "Error opening the file. <path>" on standard error; returns 1.
int FileOpenFailed(const std::string& path);

// ---- Information views ----------------------------------------------------------------------------

// The replication section of the "Info" report. Without a block (null) it reads HI_REPL_INFO itself.
int32_t ShowReplicationInfo(HSESSIONCTX session, const uint8_t* block);
// Reads the replication block (HI_REPL_INFO_LEN bytes); prints "Error recovering HSM info." on failure.
int32_t GetReplInfo(HSESSIONCTX session, uint8_t* block);
// The node list of a replication block: the IPv4 addresses (network byte order) before the first zero.
size_t ReplicationNodes(const uint8_t* block, uint32_t* nodes, size_t max);
// Dotted text of an IPv4 address in network byte order.
std::string DottedAddress(uint32_t wire);
// The network byte order form of a dotted IPv4 text; false (and "Invalid IP address." on standard error)
// for anything else, so that a mistyped address never travels.
bool ParseIpv4(const char* text, uint32_t* wire);

// Pure helpers of the report.
int NetmaskToPrefix(const char* netmask);
char* FormatNtpPeerLine(const char* peer, char* dest, size_t size);
const char* OperationModeName(uint32_t mode);
// "Log Interval" and the uptime line use these.
void PrintUptime(uint32_t seconds);

// ---- Users ------------------------------------------------------------------------------------------

// The password policy: style 0 for the "Password Policy" item, 1 for the information view.
int32_t ShowPasswordPolicy(HSESSIONCTX session, PWD_SEC_POLICY* policy, int style);
// Callback of DListUsers that counts the users (the context is a uint32_t).
void CountUserEntry(const char* name, void* context, int32_t is_final);

// ---- Log retrieval ----------------------------------------------------------------------------------

// Times of the log's first line and of its last complete line (the date fields of a broken-down time;
// the last is left zero when no complete line is found).
int32_t ReadFirstLogDate(HSESSIONCTX session, struct tm* when);
int32_t ReadLastLogDate(HSESSIONCTX session, struct tm* when);

}  // namespace kelcon
