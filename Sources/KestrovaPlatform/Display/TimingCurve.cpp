#include "KestrovaPlatform/Display/TimingCurve.h"

#include <algorithm>
#include <cmath>

namespace kestrova {

double TimingCurve::value(double t) const {
    const double x = std::isnan(t) ? 0.0 : std::clamp(t, 0.0, 1.0);
    // x(s) and y(s) of the curve; y for the given x, with s found by bisection (x(s) rises monotonically).
    const auto component = [](double p1, double p2, double s) {
        const double u = 1 - s;
        return 3 * u * u * s * p1 + 3 * u * s * s * p2 + s * s * s;
    };
    double lo = 0;
    double hi = 1;
    for (int i = 0; i < 40; ++i) {
        const double s = (lo + hi) / 2;
        if (component(x1, x2, s) < x) {
            lo = s;
        } else {
            hi = s;
        }
    }
    return component(y1, y2, (lo + hi) / 2);
}

} // namespace kestrova
