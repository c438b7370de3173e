/*
 * SPDX-License-Identifier: Apache-2.0
 *
 * progress.h - how far an operation has got, for the export guard.
 *
 * An operation whose steps end differently when an exception stops them
 * (a connect that has opened its socket, a renewal that has renewed)
 * numbers its steps from 0 and reports each one as it enters it.  The
 * export layer's table says, per step, what the host then gets.
 */
#ifndef TAV_PROGRESS_H
#define TAV_PROGRESS_H

namespace tav {

class Progress {
  public:
    void Reach(int step) noexcept { step_ = step; }
    int step() const noexcept { return step_; }

  private:
    int step_ = 0;
};

}  // namespace tav

#endif  // TAV_PROGRESS_H
