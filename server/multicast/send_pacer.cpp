#include "server/multicast/send_pacer.h"

#include <algorithm>
#include <cmath>


void SEND_PACER::Reset(std::uint32_t now) {
  std::lock_guard lock(m_lock);
  m_rate = m_credit = m_measured = 0;
  m_refilled = m_lastCut = m_lastRaise = m_windowStart = now;
  m_windowBytes = 0;
  m_cuts = 0;
}

bool SEND_PACER::ShowsOverrun(const LOSS* runs, std::size_t count) const {
  // Runs of one NAK come in packet order. A window of them, sent at the pace of the last cut or a
  // later one, holding kOverrunRun lost packets or more within a stretch at least half lost.
  std::uint64_t lost = 0;
  std::size_t from = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const LOSS& r = runs[i];
    const bool sinceCut = m_cuts == 0 || static_cast<std::int32_t>(r.sentIn - m_cutPass) > 0;
    if (r.first > r.last || !sinceCut) {
      lost = 0;
      from = i + 1;
      continue;
    }
    lost += r.last - r.first + 1;
    // Drop runs from the front while the stretch is less than half lost.
    while (from < i && 2 * lost < r.last - runs[from].first + 1) {
      lost -= runs[from].last - runs[from].first + 1;
      ++from;
    }
    if (lost >= kOverrunRun && 2 * lost >= r.last - runs[from].first + 1) return true;
  }
  return false;
}

void SEND_PACER::OnLoss(const LOSS* runs, std::size_t count, std::uint32_t pass, std::uint32_t now) {
  std::lock_guard lock(m_lock);
  if (!ShowsOverrun(runs, count)) return;
  // One overrun is reported by several announcements and clients: one cut for all of them.
  if (m_cuts > 0 && now - m_lastCut < kCutSpacingMs) return;
  double from = m_rate;
  if (from == 0) {
    // Unpaced so far: the rate it was sending at.
    const std::uint32_t filling = now - m_windowStart;
    from = m_measured > 0 ? m_measured : (filling > 0 ? static_cast<double>(m_windowBytes) / filling : 0);
    if (from <= 0) return;
    m_credit = 0;
    m_refilled = now;
  }
  m_rate = std::max(kMinRate, from * 0.75);
  m_lastCut = m_lastRaise = now;
  m_cutPass = pass;
  ++m_cuts;
}

std::uint32_t SEND_PACER::Sent(std::uint64_t bytes, std::uint32_t now) {
  std::lock_guard lock(m_lock);
  if (now - m_windowStart >= kMeasureMs) {
    m_measured = static_cast<double>(m_windowBytes) / (now - m_windowStart);
    m_windowStart = now;
    m_windowBytes = 0;
  }
  m_windowBytes += bytes;
  if (m_rate == 0) return 0;
  if (now - m_lastCut >= kCutSpacingMs && now - m_lastRaise >= kRaiseEveryMs) {
    m_rate *= 1.05;
    m_lastRaise = now;
  }
  const double cap = std::max(kMinBurst, m_rate * kBurstMs);
  m_credit = std::min(cap, m_credit + m_rate * (now - m_refilled));
  m_refilled = now;
  m_credit -= static_cast<double>(bytes);
  if (m_credit >= 0) return 0;
  return static_cast<std::uint32_t>(std::ceil(-m_credit / m_rate));
}

double SEND_PACER::Rate() {
  std::lock_guard lock(m_lock);
  return m_rate;
}

std::uint32_t SEND_PACER::Cuts() {
  std::lock_guard lock(m_lock);
  return m_cuts;
}
