// SPDX-License-Identifier: BSD-3-Clause
#include "tools/link/tap_steering.hpp"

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

// The program: r8 gathers the flow's fields, r9 holds the protocol; the result's low bits pick
// the queue (the tap takes it modulo the number of queues). The loads clobber r0 to r5 and need
// the packet in r6. Jumps count instructions after their own.
constexpr bpf_insn STEERING[] = {
    /* 0 */ mov_reg(R6, R1),
    /* 1 */ load_abs(BPF_H, ETH_TYPE),
    /* 2 */ jump_imm(BPF_JNE, R0, 0x0800, 24),  // to 27: not IPv4
    /* 3 */ load_abs(BPF_W, IP_SADDR),
    /* 4 */ mov_reg(R8, R0),
    /* 5 */ load_abs(BPF_W, IP_DADDR),
    /* 6 */ xor_reg(R8, R0),
    /* 7 */ load_abs(BPF_B, IP_PROTO),
    /* 8 */ mov_reg(R9, R0),
    /* 9 */ alu_imm(BPF_LSH, R0, 24),
    /* 10 */ xor_reg(R8, R0),
    /* 11 */ load_abs(BPF_H, IP_FRAG),
    /* 12 */ alu_imm(BPF_AND, R0, 0x3fff),
    /* 13 */ jump_imm(BPF_JNE, R0, 0, 9),   // to 23: a fragment, placed without ports
    /* 14 */ jump_imm(BPF_JEQ, R9, 6, 1),   // to 16: TCP
    /* 15 */ jump_imm(BPF_JNE, R9, 17, 7),  // to 23: neither TCP nor UDP
    /* 16 */ load_abs(BPF_B, IP_VER_IHL),
    /* 17 */ alu_imm(BPF_AND, R0, 0x0f),
    /* 18 */ alu_imm(BPF_LSH, R0, 2),
    /* 19 */ mov_reg(R7, R0),
    /* 20 */ load_ind(BPF_W, R7, IP_START),  // both ports, past any IP options
    /* 21 */ alu_imm(BPF_MUL, R0, 0x61c88647),
    /* 22 */ xor_reg(R8, R0),
    /* 23 */ mov_reg(R0, R8),
    /* 24 */ alu_imm(BPF_MUL, R0, 0x7feb352d),  // spreads every field bit upwards
    /* 25 */ alu_imm(BPF_RSH, R0, 16),
    /* 26 */ exit_insn(),
    /* 27 */ alu_imm(BPF_MOV, R0, 0),
    /* 28 */ exit_insn(),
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
