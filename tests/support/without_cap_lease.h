#pragma once
// Takes CAP_LEASE out of this thread's effective set for a scope, so that root meets the
// lease refusal an ordinary user meets on another user's file.
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

class WithoutCapLease {
public:
    WithoutCapLease() {
        if (::geteuid() != 0) return;
        if (::syscall(SYS_capget, &hdr_, data_) != 0) return;
        __user_cap_data_struct dropped[2] = {data_[0], data_[1]};
        dropped[CAP_TO_INDEX(CAP_LEASE)].effective &= ~CAP_TO_MASK(CAP_LEASE);
        active_ = ::syscall(SYS_capset, &hdr_, dropped) == 0;
    }
    ~WithoutCapLease() {
        if (active_) ::syscall(SYS_capset, &hdr_, data_);
    }
    WithoutCapLease(const WithoutCapLease&) = delete;
    WithoutCapLease& operator=(const WithoutCapLease&) = delete;
    bool active() const { return active_; }

private:
    __user_cap_header_struct hdr_{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data_[2]{};
    bool active_ = false;
};
