// SPDX-License-Identifier: BSD-3-Clause
#include "tools/link/tap/tap_steering.hpp"

#include <linux/bpf.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <iterator>

#include "tools/link/fd.hpp"

namespace {

constexpr uint8_t R0 = 0, R1 = 1, R6 = 6, R7 = 7, R8 = 8, R9 = 9;

constexpr bpf_insn insn(uint8_t code, uint8_t dst, uint8_t src, int16_t off, int32_t imm) {
    bpf_insn i{};
    i.code = code;
    i.dst_reg = dst & 0x0fu;
    i.src_reg = src & 0x0fu;
    i.off = off;
    i.imm = imm;
    return i;
}
constexpr bpf_insn mov_reg(uint8_t dst, uint8_t src) {
    return insn(BPF_ALU64 | BPF_MOV | BPF_X, dst, src, 0, 0);
}
constexpr bpf_insn alu_imm(uint8_t op, uint8_t dst, int32_t imm) {
    return insn(uint8_t(BPF_ALU64 | op | BPF_K), dst, 0, 0, imm);
}
constexpr bpf_insn xor_reg(uint8_t dst, uint8_t src) {
    return insn(BPF_ALU64 | BPF_XOR | BPF_X, dst, src, 0, 0);
}
// A load from the packet at an absolute offset (the Ethernet header is at 0) into r0, in host
// order; a packet too short for it ends the program with 0.
constexpr bpf_insn load_abs(uint8_t size, int32_t offset) {
    return insn(uint8_t(BPF_LD | BPF_ABS | size), 0, 0, 0, offset);
}
constexpr bpf_insn load_ind(uint8_t size, uint8_t index, int32_t offset) {
    return insn(uint8_t(BPF_LD | BPF_IND | size), 0, index, 0, offset);
}
constexpr bpf_insn jump_imm(uint8_t op, uint8_t dst, int32_t imm, int16_t skip) {
    return insn(uint8_t(BPF_JMP | op | BPF_K), dst, 0, skip, imm);
}
constexpr bpf_insn exit_insn() {
    return insn(BPF_JMP | BPF_EXIT, 0, 0, 0, 0);
}

// Offsets in an Ethernet frame carrying IPv4.
constexpr int32_t ETH_TYPE = 12, IP_VER_IHL = 14, IP_FRAG = 20, IP_PROTO = 23, IP_SADDR = 26,
                  IP_DADDR = 30, IP_START = 14;
// And IPv6: the next header, the addresses' eight words, and the transport header right after
// the fixed one.
constexpr int32_t IP6_NEXT = 20, IP6_ADDRS = 22, IP6_L4 = 54;

// The program: r8 gathers the flow's fields, r9 holds the protocol; the result's low bits pick
// the queue (the tap takes it modulo the number of queues). The loads clobber r0 to r5 and need
// the packet in r6. Jumps count instructions after their own. IPv6 goes by its addresses and
// next header, with the ports when that is TCP or UDP (a packet led by an extension header by
// its addresses and that header alone).
constexpr bpf_insn STEERING[] = {
    /* 0 */ mov_reg(R6, R1),
    /* 1 */ load_abs(BPF_H, ETH_TYPE),
    /* 2 */ jump_imm(BPF_JEQ, R0, 0x86dd, 25),  // to 28: IPv6
    /* 3 */ jump_imm(BPF_JNE, R0, 0x0800, 53),  // to 57: neither
    /* 4 */ load_abs(BPF_W, IP_SADDR),
    /* 5 */ mov_reg(R8, R0),
    /* 6 */ load_abs(BPF_W, IP_DADDR),
    /* 7 */ xor_reg(R8, R0),
    /* 8 */ load_abs(BPF_B, IP_PROTO),
    /* 9 */ mov_reg(R9, R0),
    /* 10 */ alu_imm(BPF_LSH, R0, 24),
    /* 11 */ xor_reg(R8, R0),
    /* 12 */ load_abs(BPF_H, IP_FRAG),
    /* 13 */ alu_imm(BPF_AND, R0, 0x3fff),
    /* 14 */ jump_imm(BPF_JNE, R0, 0, 9),   // to 24: a fragment, placed without ports
    /* 15 */ jump_imm(BPF_JEQ, R9, 6, 1),   // to 17: TCP
    /* 16 */ jump_imm(BPF_JNE, R9, 17, 7),  // to 24: neither TCP nor UDP
    /* 17 */ load_abs(BPF_B, IP_VER_IHL),
    /* 18 */ alu_imm(BPF_AND, R0, 0x0f),
    /* 19 */ alu_imm(BPF_LSH, R0, 2),
    /* 20 */ mov_reg(R7, R0),
    /* 21 */ load_ind(BPF_W, R7, IP_START),  // both ports, past any IP options
    /* 22 */ alu_imm(BPF_MUL, R0, 0x61c88647),
    /* 23 */ xor_reg(R8, R0),
    /* 24 */ mov_reg(R0, R8),
    /* 25 */ alu_imm(BPF_MUL, R0, 0x7feb352d),  // spreads every field bit upwards
    /* 26 */ alu_imm(BPF_RSH, R0, 16),
    /* 27 */ exit_insn(),
    /* 28 */ load_abs(BPF_W, IP6_ADDRS),
    /* 29 */ mov_reg(R8, R0),
    /* 30 */ load_abs(BPF_W, IP6_ADDRS + 4),
    /* 31 */ xor_reg(R8, R0),
    /* 32 */ load_abs(BPF_W, IP6_ADDRS + 8),
    /* 33 */ xor_reg(R8, R0),
    /* 34 */ load_abs(BPF_W, IP6_ADDRS + 12),
    /* 35 */ xor_reg(R8, R0),
    /* 36 */ load_abs(BPF_W, IP6_ADDRS + 16),
    /* 37 */ xor_reg(R8, R0),
    /* 38 */ load_abs(BPF_W, IP6_ADDRS + 20),
    /* 39 */ xor_reg(R8, R0),
    /* 40 */ load_abs(BPF_W, IP6_ADDRS + 24),
    /* 41 */ xor_reg(R8, R0),
    /* 42 */ load_abs(BPF_W, IP6_ADDRS + 28),
    /* 43 */ xor_reg(R8, R0),
    /* 44 */ load_abs(BPF_B, IP6_NEXT),
    /* 45 */ mov_reg(R9, R0),
    /* 46 */ alu_imm(BPF_LSH, R0, 24),
    /* 47 */ xor_reg(R8, R0),
    /* 48 */ jump_imm(BPF_JEQ, R9, 6, 1),   // to 50: TCP
    /* 49 */ jump_imm(BPF_JNE, R9, 17, 3),  // to 53: neither TCP nor UDP
    /* 50 */ load_abs(BPF_W, IP6_L4),       // both ports
    /* 51 */ alu_imm(BPF_MUL, R0, 0x61c88647),
    /* 52 */ xor_reg(R8, R0),
    /* 53 */ mov_reg(R0, R8),
    /* 54 */ alu_imm(BPF_MUL, R0, 0x7feb352d),
    /* 55 */ alu_imm(BPF_RSH, R0, 16),
    /* 56 */ exit_insn(),
    /* 57 */ alu_imm(BPF_MOV, R0, 0),
    /* 58 */ exit_insn(),
};

int load_program_fd() {
    static const char license[] = "BSD";
    bpf_attr attr;
    std::memset(&attr, 0, sizeof attr);
    attr.prog_type = BPF_PROG_TYPE_SOCKET_FILTER;
    attr.insn_cnt = uint32_t(std::size(STEERING));
    attr.insns = uint64_t(reinterpret_cast<uintptr_t>(STEERING));
    attr.license = uint64_t(reinterpret_cast<uintptr_t>(license));
    return int(::syscall(SYS_bpf, BPF_PROG_LOAD, &attr, sizeof attr));
}

}  // namespace

unique_fd load_flow_steering() {
    unique_fd program(load_program_fd());
    if (!program) throw_errno("loading the tap's flow steering");
    return program;
}

void steer_tap_by_flow(int tap_fd) {
    unique_fd program = load_flow_steering();
    int fd = program.get();
    // The tap keeps its own reference to the program.
    if (::ioctl(tap_fd, TUNSETSTEERINGEBPF, &fd) < 0) throw_errno("the tap's flow steering");
}
