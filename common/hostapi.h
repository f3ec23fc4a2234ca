// What the running Pd offers beyond the API that Pd 0.53 declares, found at run time.
//
// Pd 0.54 added multichannel signals: the class flag CLASS_MULTICHANNEL, signal_setmultiout and,
// in t_signal, the fields s_nchans and s_overlap (which moved the fields after s_sr, so a 0.53
// t_signal and a 0.54 one differ from there on). kerf is built against Pd 0.53's header and runs
// in every later Pd; this is the one place that asks which kind of Pd it is running in. Everything
// here answers as Pd 0.53 would until host_init has run.
//
//   host_init();                                 // in each setup function, before class_new
//   class_new(..., CLASS_DEFAULT | host_class_flags(true), ...);
//   if (!host_multichannel()) { ...refuse "-m"... }
//   host_nchans(sp[0]);                          // in a dsp method: 1 on Pd 0.53
//   host_setmultiout(&sp[1], 2);                 // a dsp method of a multichannel class
#pragma once

#include "m_pd.h"

namespace kerf {

// Looks the host over once; later calls do nothing.
void host_init();

// True when the host connects multichannel signals (Pd 0.54 and later).
bool host_multichannel();

// The flags a class adds to CLASS_DEFAULT in class_new: CLASS_MULTICHANNEL when `multichannel` is
// asked for and the host has it, else 0. A class that has the flag gets its input signals with
// all their channels, and must give each signal outlet its channel count (host_setmultiout).
int host_class_flags(bool multichannel);

// Channels of a signal that a dsp method receives: s_nchans on a multichannel host, else 1.
int host_nchans(const t_signal *sig);

// Hop count of a signal: how many times the host hands each sample to the block routines (the
// overlap of [block~ N OVERLAP], times that of the canvases around it). s_overlap on a host that
// keeps it (Pd 0.54 and later), else 1 (the host does not tell).
int host_overlap(const t_signal *sig);

// Gives a signal outlet of a multichannel class `nchans` channels (signal_setmultiout), in the dsp
// method, before the outlet's vector is used. Only on a multichannel host; elsewhere it does nothing.
void host_setmultiout(t_signal **sig, int nchans);

// The host's version, (0, 53, 1) for Pd 0.53.1; zeros before host_init.
struct HostVersion {
  int major, minor, bugfix;
};
HostVersion host_version();

// Pd takes methods as untyped function pointers; void (*)(void) converts to and from any of them.
template <typename F>
t_method as_method(F *fn) {
  return reinterpret_cast<t_method>(reinterpret_cast<void (*)(void)>(fn));
}
template <typename F>
t_newmethod as_new(F *fn) {
  return reinterpret_cast<t_newmethod>(as_method(fn));
}

}  // namespace kerf
