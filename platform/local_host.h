// SPDX-License-Identifier: MIT
#pragma once

#include <string>

namespace chat {

// This computer's host name as the system reports it (a 256-byte buffer, up to
// the first zero byte); empty when the call fails.
std::string LocalHostName();

// Dotted IPv4 text for the local host name: "0.0.0.0" for an empty name; the
// name itself when it begins with a digit and parses as dotted IPv4 (else
// empty); otherwise the first address the name resolves to. Where that is empty
// or a loopback address, the first IPv4 address of an interface that is up and
// not loopback, or "127.0.0.1" when there is none. Never throws.
std::string LocalHostAddress();

// True for an address of 127.0.0.0/8, which only this machine reaches.
bool IsLoopbackIPv4(const std::string& dotted);

// The index of the interface that has the IPv4 address `dotted` (the first
// one, when several have it); 0 when none has it or `dotted` is no address.
int InterfaceIndexOf(const std::string& dotted);

// True when a socket of this machine already listens on TCP `port` where a
// server binding the dotted IPv4 `bind_address` (empty: every address) with
// SO_REUSEADDR would: such a bind fails with EADDRINUSE. The probe binds and
// closes a socket, and talks to nobody. False when it cannot tell.
bool TcpPortTaken(int port, const std::string& bind_address);

// True when `text` is dotted IPv4 text: four decimal numbers 0-255 joined by dots.
bool IsDottedIPv4(const std::string& text);

}  // namespace chat
