#pragma once
// Constants of pi shared by the kernels, as the nearest doubles.

namespace orbiquant {

inline constexpr double kPi = 3.141592653589793;
inline constexpr double kTwoPi = 6.283185307179586;
inline constexpr double kFourPi = 12.566370614359172;
inline constexpr double kSqrtPi = 1.7724538509055159;
inline constexpr double kSqrtPiOver2 = 1.2533141373155001;  // sqrt(pi / 2)

}  // namespace orbiquant
