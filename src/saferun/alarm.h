// Zembra::Alarm: arms SIGALRM for its lifetime, with an optional handler,
// and gives back what was there before when it goes.
//
//   {
//     Zembra::Alarm bound(5, on_alarm);   // handler first, then the alarm
//     ... blocking work that EINTR may end ...
//   }                                       // alarm cancelled, old handler back,
//                                           // the outer alarm re-armed
//
// An outer alarm that was pending is suspended and re-armed on destruction
// with its whole seconds minus the whole seconds this guard lived (at least
// 1 s, so an outer alarm that expired meanwhile still fires).  Lengths with
// a fraction use the interval timer, whole ones alarm(2).  Destroyed during
// process teardown it does nothing; destruction never throws.
#pragma once

#include <signal.h>

namespace Zembra {

class Alarm {
 public:
  using Handler = void (*)(int);

  // Negative, NaN or too large lengths raise InvalidParameter naming them.
  explicit Alarm(double seconds = 0, Handler handler = nullptr);
  ~Alarm();
  Alarm(const Alarm&) = delete;
  Alarm& operator=(const Alarm&) = delete;

  // Arms this guard's alarm anew (0 cancels it); returns the seconds that
  // were left of the alarm pending before.
  double set(double seconds);
  double get_length() const { return local_alarm_length_; }
  // The length minus the whole seconds elapsed since it was last set.
  double get_remaining() const;

  double previous_alarm_time_left() const { return previous_alarm_time_left_; }

 private:
  double local_alarm_length_ = 0;
  double local_alarm_start_ = 0;  // monotonic seconds
  double creation_time_ = 0;      // monotonic seconds
  double previous_alarm_time_left_ = 0;
  struct sigaction previous_action_ {};
};

}  // namespace Zembra
