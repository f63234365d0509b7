#include "core/exp_array.hpp"
#include "core/cpu_features.hpp"

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

// The vector paths pass vector values between template helpers compiled into each instruction
// set's entry; clang refuses that, so its builds (the fuzz targets) take the library's loop,
// which gives the same bits.
#if defined(__x86_64__) && !defined(__clang__)
#define OQ_EXP_VECTOR_PATHS 1
#include <immintrin.h>
#else
#define OQ_EXP_VECTOR_PATHS 0
#endif

// Why the vector paths return the C library's bits.
//
// Each lane computes exp(x) to far more than double precision before its last rounding:
// x = k ln2/256 + t + c with k = round(256 x / ln2); ln2/256 is split into a 34-bit head, so that
// t = x - k head is exact for |k| < 2^19, and a tail, c = -k tail (off by under 2^-76). With
// r = t + c rounded (|r| <= ln2/512 (1 + 2^-30)), exp(x) = 2^(k >> 8) T_j exp(t + c) where
// T_j = 2^(j/256), j = k & 255, is tabulated as the nearest double T_hi plus the nearest double to
// the remainder T_lo (within 2^-106 T_j), and exp(t + c) - 1 - t = q = r^2 (1/2 + r/6 + r^2/24 +
// r^3/120) + c, whose truncation is below r^6/720 < 2^-66 and whose rounding (r's included) is
// below 2^-70. The value before rounding is T_hi + A with A = T_hi t + (T_hi q + (T_lo r + T_lo)):
// the parts inside the brackets are below 2^-18 T_j and lose under 2^-70 T_j, and the product
// T_hi t (|t| < 2^-9.5) and the sum that forms A each lose at most 2^-53 |A|. The pair V' = y + d
// (y = T_hi + A rounded, d its exact remainder) is within e_own < 0.003 ulp of exp(x) (measured:
// 0.0011, by bench/exp_array_bench.cpp in 113-bit arithmetic).
//
// The C library's exp is within E ulp of exp(x); measured here E = 0.5084 over 10^8 random
// arguments and 10^8 evenly spread over [-400, 0] (same bench), 0.5086 for the form it takes on
// processors without fused multiply-adds. If exp(x) is farther than
// (E - 1/2) ulp from every midpoint between doubles, the library returns the double nearest to
// exp(x). A lane keeps y only when V' is farther than kWindow = 0.025 ulp from the midpoints,
// which leaves exp(x) farther than 0.025 - e_own > 0.022 ulp from them: well beyond the library's
// 0.0086 over half an ulp. Then y is that nearest double, the library's result, and so is its
// exact scaling by 2^(k >> 8) when the result is normal. Every other lane, and every x whose result
// is not a normal double (or, in the paths without a scaling instruction, x outside [-708, 709]),
// takes std::exp itself: about 5 % of random arguments.
//
// E is a property of the C library, not of this code: exp_array checks it at first use on stored
// arguments (kCheckArguments) and, on any difference, takes the library's own loop everywhere.

namespace orbiquant {
namespace {

double library_exp(double x) { return std::exp(x); }

// The library's exp that the check compares with and the plain loop calls: std::exp, or the
// stand-in of a test (ScopedExpLibrary).
std::atomic<double (*)(double)> library_in_use{library_exp};

void exp_scalar(const double* x, double* y, std::size_t n) {
    double (*const library)(double) = library_in_use.load(std::memory_order_relaxed);
    if (library == library_exp) {
        for (std::size_t i = 0; i < n; ++i) y[i] = std::exp(x[i]);
    } else {
        for (std::size_t i = 0; i < n; ++i) y[i] = library(x[i]);
    }
}

#if OQ_EXP_VECTOR_PATHS

// Vector values pass between the always-inlined helpers below only; the warning about their
// calling convention outside the vector targets does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"

// 2^(j/256) for j = 0..255: the nearest double, and the nearest double to what remains
// (from 300-bit arithmetic).
alignas(64) constexpr double kTwoPowHi[256] = {
    0x1.0000000000000p+0, 0x1.00b1afa5abcbfp+0, 0x1.0163da9fb3335p+0, 0x1.02168143b0281p+0,
    0x1.02c9a3e778061p+0, 0x1.037d42e11bbccp+0, 0x1.04315e86e7f85p+0, 0x1.04e5f72f654b1p+0,
    0x1.059b0d3158574p+0, 0x1.0650a0e3c1f89p+0, 0x1.0706b29ddf6dep+0, 0x1.07bd42b72a836p+0,
    0x1.0874518759bc8p+0, 0x1.092bdf66607e0p+0, 0x1.09e3ecac6f383p+0, 0x1.0a9c79b1f3919p+0,
    0x1.0b5586cf9890fp+0, 0x1.0c0f145e46c85p+0, 0x1.0cc922b7247f7p+0, 0x1.0d83b23395decp+0,
    0x1.0e3ec32d3d1a2p+0, 0x1.0efa55fdfa9c5p+0, 0x1.0fb66affed31bp+0, 0x1.1073028d7233ep+0,
    0x1.11301d0125b51p+0, 0x1.11edbab5e2ab6p+0, 0x1.12abdc06c31ccp+0, 0x1.136a814f204abp+0,
    0x1.1429aaea92de0p+0, 0x1.14e95934f312ep+0, 0x1.15a98c8a58e51p+0, 0x1.166a45471c3c2p+0,
    0x1.172b83c7d517bp+0, 0x1.17ed48695bbc0p+0, 0x1.18af9388c8deap+0, 0x1.1972658375d2fp+0,
    0x1.1a35beb6fcb75p+0, 0x1.1af99f8138a1cp+0, 0x1.1bbe084045cd4p+0, 0x1.1c82f95281c6bp+0,
    0x1.1d4873168b9aap+0, 0x1.1e0e75eb44027p+0, 0x1.1ed5022fcd91dp+0, 0x1.1f9c18438ce4dp+0,
    0x1.2063b88628cd6p+0, 0x1.212be3578a819p+0, 0x1.21f49917ddc96p+0, 0x1.22bdda27912d1p+0,
    0x1.2387a6e756238p+0, 0x1.2451ffb82140ap+0, 0x1.251ce4fb2a63fp+0, 0x1.25e85711ece75p+0,
    0x1.26b4565e27cddp+0, 0x1.2780e341ddf29p+0, 0x1.284dfe1f56381p+0, 0x1.291ba7591bb70p+0,
    0x1.29e9df51fdee1p+0, 0x1.2ab8a66d10f13p+0, 0x1.2b87fd0dad990p+0, 0x1.2c57e39771b2fp+0,
    0x1.2d285a6e4030bp+0, 0x1.2df961f641589p+0, 0x1.2ecafa93e2f56p+0, 0x1.2f9d24abd886bp+0,
    0x1.306fe0a31b715p+0, 0x1.31432edeeb2fdp+0, 0x1.32170fc4cd831p+0, 0x1.32eb83ba8ea32p+0,
    0x1.33c08b26416ffp+0, 0x1.3496266e3fa2dp+0, 0x1.356c55f929ff1p+0, 0x1.36431a2de883bp+0,
    0x1.371a7373aa9cbp+0, 0x1.37f26231e754ap+0, 0x1.38cae6d05d866p+0, 0x1.39a401b7140efp+0,
    0x1.3a7db34e59ff7p+0, 0x1.3b57fbfec6cf4p+0, 0x1.3c32dc313a8e5p+0, 0x1.3d0e544ede173p+0,
    0x1.3dea64c123422p+0, 0x1.3ec70df1c5175p+0, 0x1.3fa4504ac801cp+0, 0x1.40822c367a024p+0,
    0x1.4160a21f72e2ap+0, 0x1.423fb2709468ap+0, 0x1.431f5d950a897p+0, 0x1.43ffa3f84b9d4p+0,
    0x1.44e086061892dp+0, 0x1.45c2042a7d232p+0, 0x1.46a41ed1d0057p+0, 0x1.4786d668b3237p+0,
    0x1.486a2b5c13cd0p+0, 0x1.494e1e192aed2p+0, 0x1.4a32af0d7d3dep+0, 0x1.4b17dea6db7d7p+0,
    0x1.4bfdad5362a27p+0, 0x1.4ce41b817c114p+0, 0x1.4dcb299fddd0dp+0, 0x1.4eb2d81d8abffp+0,
    0x1.4f9b2769d2ca7p+0, 0x1.508417f4531eep+0, 0x1.516daa2cf6642p+0, 0x1.5257de83f4eefp+0,
    0x1.5342b569d4f82p+0, 0x1.542e2f4f6ad27p+0, 0x1.551a4ca5d920fp+0, 0x1.56070dde910d2p+0,
    0x1.56f4736b527dap+0, 0x1.57e27dbe2c4cfp+0, 0x1.58d12d497c7fdp+0, 0x1.59c0827ff07ccp+0,
    0x1.5ab07dd485429p+0, 0x1.5ba11fba87a03p+0, 0x1.5c9268a5946b7p+0, 0x1.5d84590998b93p+0,
    0x1.5e76f15ad2148p+0, 0x1.5f6a320dceb71p+0, 0x1.605e1b976dc09p+0, 0x1.6152ae6cdf6f4p+0,
    0x1.6247eb03a5585p+0, 0x1.633dd1d1929fdp+0, 0x1.6434634ccc320p+0, 0x1.652b9febc8fb7p+0,
    0x1.6623882552225p+0, 0x1.671c1c70833f6p+0, 0x1.68155d44ca973p+0, 0x1.690f4b19e9538p+0,
    0x1.6a09e667f3bcdp+0, 0x1.6b052fa75173ep+0, 0x1.6c012750bdabfp+0, 0x1.6cfdcddd47645p+0,
    0x1.6dfb23c651a2fp+0, 0x1.6ef9298593ae5p+0, 0x1.6ff7df9519484p+0, 0x1.70f7466f42e87p+0,
    0x1.71f75e8ec5f74p+0, 0x1.72f8286ead08ap+0, 0x1.73f9a48a58174p+0, 0x1.74fbd35d7cbfdp+0,
    0x1.75feb564267c9p+0, 0x1.77024b1ab6e09p+0, 0x1.780694fde5d3fp+0, 0x1.790b938ac1cf6p+0,
    0x1.7a11473eb0187p+0, 0x1.7b17b0976cfdbp+0, 0x1.7c1ed0130c132p+0, 0x1.7d26a62ff86f0p+0,
    0x1.7e2f336cf4e62p+0, 0x1.7f3878491c491p+0, 0x1.80427543e1a12p+0, 0x1.814d2add106d9p+0,
    0x1.82589994cce13p+0, 0x1.8364c1eb941f7p+0, 0x1.8471a4623c7adp+0, 0x1.857f4179f5b21p+0,
    0x1.868d99b4492edp+0, 0x1.879cad931a436p+0, 0x1.88ac7d98a6699p+0, 0x1.89bd0a478580fp+0,
    0x1.8ace5422aa0dbp+0, 0x1.8be05bad61778p+0, 0x1.8cf3216b5448cp+0, 0x1.8e06a5e0866d9p+0,
    0x1.8f1ae99157736p+0, 0x1.902fed0282c8ap+0, 0x1.9145b0b91ffc6p+0, 0x1.925c353aa2fe2p+0,
    0x1.93737b0cdc5e5p+0, 0x1.948b82b5f98e5p+0, 0x1.95a44cbc8520fp+0, 0x1.96bdd9a7670b3p+0,
    0x1.97d829fde4e50p+0, 0x1.98f33e47a22a2p+0, 0x1.9a0f170ca07bap+0, 0x1.9b2bb4d53fe0dp+0,
    0x1.9c49182a3f090p+0, 0x1.9d674194bb8d5p+0, 0x1.9e86319e32323p+0, 0x1.9fa5e8d07f29ep+0,
    0x1.a0c667b5de565p+0, 0x1.a1e7aed8eb8bbp+0, 0x1.a309bec4a2d33p+0, 0x1.a42c980460ad8p+0,
    0x1.a5503b23e255dp+0, 0x1.a674a8af46052p+0, 0x1.a799e1330b358p+0, 0x1.a8bfe53c12e59p+0,
    0x1.a9e6b5579fdbfp+0, 0x1.ab0e521356ebap+0, 0x1.ac36bbfd3f37ap+0, 0x1.ad5ff3a3c2774p+0,
    0x1.ae89f995ad3adp+0, 0x1.afb4ce622f2ffp+0, 0x1.b0e07298db666p+0, 0x1.b20ce6c9a8952p+0,
    0x1.b33a2b84f15fbp+0, 0x1.b468415b749b1p+0, 0x1.b59728de5593ap+0, 0x1.b6c6e29f1c52ap+0,
    0x1.b7f76f2fb5e47p+0, 0x1.b928cf22749e4p+0, 0x1.ba5b030a1064ap+0, 0x1.bb8e0b79a6f1fp+0,
    0x1.bcc1e904bc1d2p+0, 0x1.bdf69c3f3a207p+0, 0x1.bf2c25bd71e09p+0, 0x1.c06286141b33dp+0,
    0x1.c199bdd85529cp+0, 0x1.c2d1cd9fa652cp+0, 0x1.c40ab5fffd07ap+0, 0x1.c544778fafb22p+0,
    0x1.c67f12e57d14bp+0, 0x1.c7ba88988c933p+0, 0x1.c8f6d9406e7b5p+0, 0x1.ca3405751c4dbp+0,
    0x1.cb720dcef9069p+0, 0x1.ccb0f2e6d1675p+0, 0x1.cdf0b555dc3fap+0, 0x1.cf3155b5bab74p+0,
    0x1.d072d4a07897cp+0, 0x1.d1b532b08c968p+0, 0x1.d2f87080d89f2p+0, 0x1.d43c8eacaa1d6p+0,
    0x1.d5818dcfba487p+0, 0x1.d6c76e862e6d3p+0, 0x1.d80e316c98398p+0, 0x1.d955d71ff6075p+0,
    0x1.da9e603db3285p+0, 0x1.dbe7cd63a8315p+0, 0x1.dd321f301b460p+0, 0x1.de7d5641c0658p+0,
    0x1.dfc97337b9b5fp+0, 0x1.e11676b197d17p+0, 0x1.e264614f5a129p+0, 0x1.e3b333b16ee12p+0,
    0x1.e502ee78b3ff6p+0, 0x1.e653924676d76p+0, 0x1.e7a51fbc74c83p+0, 0x1.e8f7977cdb740p+0,
    0x1.ea4afa2a490dap+0, 0x1.eb9f4867cca6ep+0, 0x1.ecf482d8e67f1p+0, 0x1.ee4aaa2188510p+0,
    0x1.efa1bee615a27p+0, 0x1.f0f9c1cb6412ap+0, 0x1.f252b376bba97p+0, 0x1.f3ac948dd7274p+0,
    0x1.f50765b6e4540p+0, 0x1.f6632798844f8p+0, 0x1.f7bfdad9cbe14p+0, 0x1.f91d802243c89p+0,
    0x1.fa7c1819e90d8p+0, 0x1.fbdba3692d514p+0, 0x1.fd3c22b8f71f1p+0, 0x1.fe9d96b2a23d9p+0,
};
alignas(64) constexpr double kTwoPowLo[256] = {
    0x0.0p+0, -0x1.4f6b2a7609f71p-55, 0x1.b61299ab8cdb7p-54, -0x1.2bf310fc54eb6p-55,
    -0x1.19083535b085dp-56, 0x1.56811eeade11ap-57, -0x1.0a31c1977c96ep-54, 0x1.4c3793aa0d08dp-55,
    0x1.d73e2a475b465p-55, -0x1.5cb7b5799c397p-54, -0x1.c91dfe2b13c27p-55, 0x1.3233454458700p-55,
    0x1.186be4bb284ffp-57, -0x1.68063800a3fd1p-54, 0x1.1487818316136p-54, 0x1.5d16c873d1d38p-55,
    0x1.8a62e4adc610bp-54, 0x1.4f98906d21cefp-54, 0x1.01edc16e24f71p-54, -0x1.bc14de43f316ap-54,
    0x1.03a1727c57b53p-59, -0x1.49db9bc54021bp-54, -0x1.b9bedc44ebd7bp-57, 0x1.d46eb1692fdd5p-55,
    -0x1.6c51039449b3ap-54, -0x1.ca454f703fb72p-54, -0x1.1b514b36ca5c7p-58, -0x1.7108fba48dcf0p-57,
    -0x1.32fbf9af1369ep-54, -0x1.b91e839bf44abp-55, 0x1.2406ab9eeab0ap-55, 0x1.8f23b82ea1a32p-58,
    -0x1.19041b9d78a76p-55, 0x1.09e3fe2ac5a64p-56, -0x1.11023d1970f6cp-54, 0x1.4aadd85f17e08p-54,
    0x1.e5b4c7b4968e4p-55, 0x1.7bf85a4b69280p-54, -0x1.95386352ef607p-54, 0x1.009778010f8c9p-54,
    0x1.e016e00a2643cp-54, -0x1.6fdd8088cb6dep-54, -0x1.1df98027bb78cp-54, -0x1.bf524a097af5cp-54,
    0x1.dc775814a8495p-55, 0x1.3592d2cfcaac9p-54, 0x1.2a97e9494a5eep-55, 0x1.d34fb5577d69fp-55,
    0x1.9b07eb6c70573p-54, 0x1.acfcc911ca996p-55, 0x1.ac155bef4f4a4p-55, 0x1.3e1a24ac31b2cp-54,
    0x1.2bd339940e9d9p-55, 0x1.e067c05f9e76cp-54, -0x1.a4c3a8c3f0d7ep-54, -0x1.2cc7228401cbdp-55,
    0x1.612e8afad1255p-55, -0x1.95743191690a7p-54, -0x1.10adcd6381aa4p-59, -0x1.50145a6eb5124p-54,
    0x1.0024754db41d5p-54, 0x1.d16cffbbce198p-54, 0x1.1ca0f45d52383p-56, -0x1.53c55532bda93p-57,
    0x1.6f46ad23182e4p-55, 0x1.959a3f3f3fcd1p-55, 0x1.a9ce78e18047cp-55, -0x1.c45e83cb4f318p-54,
    0x1.32721843659a6p-54, -0x1.35a75930881a4p-55, -0x1.b5cee5c4e4628p-55, -0x1.c3144a06cb85ep-55,
    -0x1.63aeabf42eae2p-54, -0x1.9f5ca9eceb23cp-54, -0x1.e958d3c9904bdp-54, -0x1.9a9a5fc8e2934p-54,
    -0x1.5e436d661f5e3p-56, 0x1.54c66e26fff18p-54, -0x1.efff8375d29c3p-54, 0x1.fe8d08c284c71p-56,
    0x1.ada0911f09ebcp-55, -0x1.af6637b8c9bcap-55, -0x1.7d023f956f9f3p-54, 0x1.bddf8b6f4d048p-55,
    -0x1.ef3691c309278p-58, -0x1.8462dc0b314ddp-54, -0x1.1c7dde35f7999p-55, 0x1.880be9704c003p-55,
    0x1.89b7a04ef80d0p-59, -0x1.8641982fb1f8ep-57, 0x1.c944bd1648a76p-54, -0x1.c20f0ed445733p-54,
    0x1.3c1a3b69062f0p-56, -0x1.3b2895e499ea0p-55, 0x1.9cb62f3d1be56p-54, -0x1.125b87f2897f0p-55,
    0x1.d4397afec42e2p-56, 0x1.05e29690abd5dp-54, 0x1.8ecdbbc6a7833p-54, -0x1.5257d2e5d7a52p-54,
    -0x1.4b309d25957e3p-54, 0x1.a249b49b7465fp-56, -0x1.f768569bd93efp-55, -0x1.c998d43efef71p-56,
    -0x1.07abe1db13cadp-55, 0x1.7926d192d5f7ep-55, -0x1.d689cefede59bp-55, -0x1.0fb6e168eebf0p-54,
    0x1.9bb2c011d93adp-54, -0x1.0b98c8a57b9c4p-54, 0x1.295e15b9a1de8p-55, -0x1.7e2cee467e60fp-54,
    0x1.6324c054647adp-54, -0x1.b77a14c233e1ap-54, 0x1.c4b1b816986a2p-60, -0x1.cd6a7a8b45643p-54,
    0x1.ba6f93080e65ep-54, -0x1.9eadde3cdcf92p-55, -0x1.3e2429b56de47p-54, 0x1.e4b3e4ab84c27p-54,
    -0x1.383c17e40b497p-54, 0x1.84710beb964e5p-54, -0x1.c483c759d8933p-55, -0x1.ae3d5c9a73e09p-54,
    -0x1.bb60987591c34p-54, -0x1.e8732586c6134p-55, 0x1.038ae44f73e65p-57, 0x1.804bd9aeb445dp-55,
    -0x1.bdd3413b26456p-54, 0x1.a38f52c9a9d0ep-56, -0x1.2895667ff0b0dp-56, 0x1.c7aa9b6f17309p-54,
    -0x1.bbe3a683c88abp-57, -0x1.0b9749e1ac8b2p-54, -0x1.83c0f25860ef6p-55, 0x1.9d644d45aa65fp-58,
    -0x1.16e4786887a99p-55, -0x1.20aa02cd62c72p-54, -0x1.0a8d96c65d53cp-54, 0x1.047fd618a6e1cp-54,
    -0x1.0245957316dd3p-54, 0x1.b7877169147f8p-54, 0x1.866b80a02162dp-54, 0x1.349a862aadd3ep-54,
    -0x1.41577ee04992fp-55, -0x1.bebb58468dc88p-54, 0x1.f124cd1164dd6p-54, 0x1.1bddbfb72b8b4p-54,
    0x1.05d02ba15797ep-56, -0x1.07f11cf9311aep-55, -0x1.27c86626d972bp-54, 0x1.464370d151d4dp-54,
    -0x1.d4c1dd41532d8p-54, 0x1.99b9a31df2bd5p-54, -0x1.8d684a341cdfbp-55, -0x1.ba748f8b216d0p-58,
    -0x1.fc6f89bd4f6bap-54, 0x1.5d2d7d2db47bdp-55, 0x1.994c2f37cb53ap-54, 0x1.d53954475202bp-54,
    0x1.6e9f156864b27p-54, 0x1.ecb5efc43446ep-54, -0x1.0d55e32e9e3aap-56, -0x1.7114a6fc9b2e6p-54,
    0x1.5cc13a2e3976cp-55, 0x1.592ca85fe3fd2p-54, -0x1.dd6792e582524p-54, -0x1.3455fa639db7fp-55,
    -0x1.75fc781b57ebcp-57, -0x1.dc3d6797d2d99p-55, -0x1.64b7c96a5f039p-56, -0x1.ba5967f19c896p-58,
    -0x1.d185b7c1b85d1p-54, 0x1.cabdaa24c78edp-56, -0x1.173bd91cee632p-54, -0x1.dd84e4df6d518p-54,
    0x1.c7c46b071f2bep-56, -0x1.516bea3dd8233p-54, 0x1.824ca78e64c6ep-56, -0x1.4a9ceaaf1facep-55,
    -0x1.359495d1cd533p-54, 0x1.c6618ee8be70ep-54, 0x1.6305c7ddc36abp-54, -0x1.aa780589fb120p-54,
    -0x1.d2f6edb8d41e1p-54, 0x1.50f5630670366p-57, 0x1.bcb7ecac563c7p-54, -0x1.4f867b2ba15a9p-54,
    0x1.0fac90ef7fd31p-54, 0x1.89c31dae94545p-55, -0x1.f9234cae76cd0p-55, 0x1.7ef3bb6b1b8e5p-54,
    0x1.7a1cd345dcc81p-54, -0x1.4b2fc0f315ecdp-54, -0x1.bdef54c80e425p-54, 0x1.4dd024a0756ccp-54,
    -0x1.2805e3084d708p-57, -0x1.f763de9df7c90p-56, -0x1.c71dfbbba6de3p-54, 0x1.2a8f352883f6ep-54,
    -0x1.5584f7e54ac3bp-56, -0x1.b721654cb65c6p-54, -0x1.efcd30e54292ep-54, -0x1.f52d1c9696205p-60,
    0x1.23dd07a2d9e84p-55, -0x1.c262360ea5b52p-60, -0x1.efdca3f6b9c73p-54, -0x1.d8a5aa1fbca34p-55,
    0x1.11065895048ddp-55, -0x1.6e51617c8a5d7p-54, 0x1.b4537e083c60ap-54, 0x1.12f072493b5afp-54,
    0x1.2884dff483cadp-54, -0x1.e76bbbe255559p-55, 0x1.1acbc48805c44p-56, -0x1.7f2bed10d08f5p-55,
    0x1.503cbd1e949dbp-56, -0x1.d220f86009093p-56, -0x1.dd83b53829d72p-55, -0x1.a08e9b86dff57p-54,
    -0x1.cbc3743797a9cp-54, 0x1.55636219a36eep-54, -0x1.d487b719d8578p-54, 0x1.3db53bf5a1614p-54,
    0x1.2ed02d75b3707p-55, 0x1.fe87a4a8165a0p-58, -0x1.11ec18beddfe8p-54, 0x1.a052dbb9af6bep-54,
    0x1.c2300696db532p-54, -0x1.b76f1926b8be4p-54, 0x1.2da5778f018c3p-54, -0x1.ca5528e79ba8fp-54,
    -0x1.1a5cd4f184b5cp-54, -0x1.2b529bd5c7f44p-56, -0x1.7b627817a1496p-54, -0x1.9f4a431fdc68bp-54,
    0x1.39e8980a9cc8fp-55, -0x1.63ff87522b735p-55, 0x1.2d522ca0c8de2p-54, -0x1.1089480b054b1p-54,
    -0x1.e9c23179c2893p-54, 0x1.4832f2293e4f2p-54, -0x1.c93f3b411ad8cp-54, 0x1.1c68da487568dp-54,
    0x1.dc7f486a4b6b0p-54, -0x1.3220065181d45p-54, 0x1.3a1a5bf0d8e43p-54, -0x1.95a5a3ed837dep-56,
    0x1.9d3e12dd8a18bp-54, 0x1.fa37b3539343ep-54, -0x1.dbb12d006350ap-54, -0x1.12ea8a779f689p-57,
    0x1.74853f3a5931ep-55, -0x1.9677315098eb6p-56, 0x1.2eb74966579e7p-57, 0x1.4a6037442fde3p-56,
};

// The same two tables side by side, (hi, lo) of each j in one 16-byte pair: a path whose gathers
// are slow loads each lane's pair at once.
struct TwoPowPairs {
    alignas(64) double v[512];
};
constexpr TwoPowPairs two_pow_pairs() {
    TwoPowPairs t{};
    for (int k = 0; k < 256; ++k) {
        t.v[2 * k] = kTwoPowHi[k];
        t.v[2 * k + 1] = kTwoPowLo[k];
    }
    return t;
}
constexpr TwoPowPairs kTwoPowPairs = two_pow_pairs();

constexpr double kInvStep = 0x1.71547652b82fep+8;      // 256 / ln2
constexpr double kStepHi = 0x1.62e42fef80000p-9;       // ln2 / 256, 34 bits
constexpr double kStepLo = 0x1.1cf79abc9e3b4p-44;      // ln2 / 256 - kStepHi
constexpr double kShifter = 0x1.8p52;                  // adding it rounds to an integer
constexpr double kC3 = 0x1.5555555555555p-3;           // 1/6
constexpr double kC4 = 0x1.5555555555555p-5;           // 1/24
constexpr double kC5 = 0x1.1111111111111p-7;           // 1/120
constexpr double kLowest = -708.0;                     // exp stays normal above it (paths
constexpr double kHighest = 709.0;                     // that check x) and finite below this
constexpr double kWindow = 0.025;                      // ulp, around each midpoint
// Largest |d| that keeps a lane: (1/2 - kWindow) of the spacing of doubles at y (y is in
// [0.99, 2)), which is 2^-52 above 1 and 2^-53 below (at y = 1 the spacing below counts).
constexpr double kKeepAbove1 = (0.5 - kWindow) * 0x1p-52;
constexpr double kKeepBelow1 = (0.5 - kWindow) * 0x1p-53;
constexpr std::uint64_t kHigh12 = 0xfff0000000000000ULL;  // sign and exponent
constexpr std::uint64_t kIndexMask = 255;

// Scaling for the paths without a scaling instruction (which check x's range instead).
template <class O>
struct JoinedExponent {
    // y 2^(k >> 8), joining the exponent to y's bits (exact while the result is normal).
    template <class V, class I>
    static V scale(const V& y, const V&, const I& zbits) {
        return O::from_bits(O::add_i(O::bits(y), O::exponent_shift(zbits)));
    }
    // The same for any d (the remainders of exp_array_parts_with_path), by a product.
    template <class V, class I>
    static V scale_any(const V& d, const V&, const I& zbits) {
        return O::mul(d, O::from_bits(O::add_i(O::bits(O::set1(1.0)), O::exponent_shift(zbits))));
    }
};

// One operation set per instruction set; the lane kernel below is written once over them.
#define OQ_AVX2 __attribute__((target("avx2,fma")))
struct Avx2 : JoinedExponent<Avx2> {
    using V = __m256d;
    using I = __m256i;
    static constexpr int lanes = 4;
    OQ_AVX2 static V load(const double* p) { return _mm256_loadu_pd(p); }
    OQ_AVX2 static void store(double* p, V v) { _mm256_storeu_pd(p, v); }
    OQ_AVX2 static I first(unsigned rest) {
        return _mm256_cmpgt_epi64(_mm256_set1_epi64x(rest), _mm256_set_epi64x(3, 2, 1, 0));
    }
    OQ_AVX2 static V load_first(const double* p, unsigned rest) { return _mm256_maskload_pd(p, first(rest)); }
    OQ_AVX2 static void store_first(double* p, V v, unsigned rest) { _mm256_maskstore_pd(p, first(rest), v); }
    OQ_AVX2 static V set1(double c) { return _mm256_set1_pd(c); }
    OQ_AVX2 static V add(V a, V b) { return _mm256_add_pd(a, b); }
    OQ_AVX2 static V sub(V a, V b) { return _mm256_sub_pd(a, b); }
    OQ_AVX2 static V mul(V a, V b) { return _mm256_mul_pd(a, b); }
    OQ_AVX2 static V mul_add(V a, V b, V c) { return _mm256_fmadd_pd(a, b, c); }
    OQ_AVX2 static I bits(V v) { return _mm256_castpd_si256(v); }
    OQ_AVX2 static V from_bits(I i) { return _mm256_castsi256_pd(i); }
    OQ_AVX2 static I index(I b) { return _mm256_and_si256(b, _mm256_set1_epi64x(kIndexMask)); }
    OQ_AVX2 static I exponent_shift(I b) {
        return _mm256_and_si256(_mm256_slli_epi64(b, 44),
                                _mm256_set1_epi64x(static_cast<long long>(kHigh12)));
    }
    OQ_AVX2 static I add_i(I a, I b) { return _mm256_add_epi64(a, b); }
    // T_hi and T_lo of the four lanes: each lane's pair in one load, then a transpose (two
    // gathers of four cost several times as much on processors of this width).
    OQ_AVX2 static void two_pow(I j, V& hi, V& lo) {
        alignas(32) long long at[4];
        _mm256_store_si256(reinterpret_cast<__m256i*>(at), j);
        const __m128d p0 = _mm_load_pd(kTwoPowPairs.v + 2 * at[0]);
        const __m128d p1 = _mm_load_pd(kTwoPowPairs.v + 2 * at[1]);
        const __m128d p2 = _mm_load_pd(kTwoPowPairs.v + 2 * at[2]);
        const __m128d p3 = _mm_load_pd(kTwoPowPairs.v + 2 * at[3]);
        const V even = _mm256_insertf128_pd(_mm256_castpd128_pd256(p0), p2, 1);  // hi0 lo0 hi2 lo2
        const V odd = _mm256_insertf128_pd(_mm256_castpd128_pd256(p1), p3, 1);   // hi1 lo1 hi3 lo3
        hi = _mm256_unpacklo_pd(even, odd);
        lo = _mm256_unpackhi_pd(even, odd);
    }
    OQ_AVX2 static unsigned unsafe(V x, V y, V d, V) {
        const V abs_d = _mm256_andnot_pd(_mm256_set1_pd(-0.0), d);
        const V above1 = _mm256_cmp_pd(y, _mm256_set1_pd(1.0), _CMP_GT_OQ);
        const V keep = _mm256_blendv_pd(_mm256_set1_pd(kKeepBelow1), _mm256_set1_pd(kKeepAbove1), above1);
        const V ok = _mm256_and_pd(_mm256_and_pd(_mm256_cmp_pd(x, _mm256_set1_pd(kLowest), _CMP_GE_OQ),
                                                 _mm256_cmp_pd(x, _mm256_set1_pd(kHighest), _CMP_LE_OQ)),
                                   _mm256_cmp_pd(abs_d, keep, _CMP_LE_OQ));
        return ~static_cast<unsigned>(_mm256_movemask_pd(ok)) & 15u;
    }
};

#define OQ_AVX512 __attribute__((target("avx512f,avx512dq")))
struct Avx512 {
    using V = __m512d;
    using I = __m512i;
    static constexpr int lanes = 8;
    OQ_AVX512 static V load(const double* p) { return _mm512_loadu_pd(p); }
    OQ_AVX512 static void store(double* p, V v) { _mm512_storeu_pd(p, v); }
    OQ_AVX512 static V load_first(const double* p, unsigned rest) {
        return _mm512_maskz_loadu_pd(static_cast<__mmask8>((1u << rest) - 1u), p);
    }
    OQ_AVX512 static void store_first(double* p, V v, unsigned rest) {
        _mm512_mask_storeu_pd(p, static_cast<__mmask8>((1u << rest) - 1u), v);
    }
    OQ_AVX512 static V set1(double c) { return _mm512_set1_pd(c); }
    OQ_AVX512 static V add(V a, V b) { return _mm512_add_pd(a, b); }
    OQ_AVX512 static V sub(V a, V b) { return _mm512_sub_pd(a, b); }
    OQ_AVX512 static V mul(V a, V b) { return _mm512_mul_pd(a, b); }
    OQ_AVX512 static V mul_add(V a, V b, V c) { return _mm512_fmadd_pd(a, b, c); }
    OQ_AVX512 static I bits(V v) { return _mm512_castpd_si512(v); }
    OQ_AVX512 static V from_bits(I i) { return _mm512_castsi512_pd(i); }
    OQ_AVX512 static I index(I b) { return _mm512_and_si512(b, _mm512_set1_epi64(kIndexMask)); }
    OQ_AVX512 static I exponent_shift(I b) {
        return _mm512_and_si512(_mm512_maskz_slli_epi64(0xff, b, 44),
                                _mm512_set1_epi64(static_cast<long long>(kHigh12)));
    }
    OQ_AVX512 static I add_i(I a, I b) { return _mm512_add_epi64(a, b); }
    // (the masked and zeroing forms here and below leave no lane undefined)
    OQ_AVX512 static V gather(const double* table, I j) {
        return _mm512_mask_i64gather_pd(_mm512_setzero_pd(), 0xff, j, table, 8);
    }
    OQ_AVX512 static void two_pow(I j, V& hi, V& lo) {
        hi = gather(kTwoPowHi, j);
        lo = gather(kTwoPowLo, j);
    }
    // y 2^floor(k / 256) by the scaling instruction: exact for normal results, and any other
    // result (zero, subnormal, infinite, NaN, also from x far outside the reduction's range,
    // where |k| / 256 is above 2^11) is caught by its class in unsafe().
    OQ_AVX512 static V scale(V y, V k, I) {
        return _mm512_maskz_scalef_pd(0xff, y, _mm512_mul_pd(k, _mm512_set1_pd(0x1p-8)));
    }
    OQ_AVX512 static V scale_any(V d, V k, I zbits) { return scale(d, k, zbits); }
    OQ_AVX512 static unsigned unsafe(V, V y, V d, V result) {
        const __mmask8 above1 = _mm512_cmp_pd_mask(y, _mm512_set1_pd(1.0), _CMP_GT_OQ);
        const V keep = _mm512_mask_blend_pd(above1, _mm512_set1_pd(kKeepBelow1), _mm512_set1_pd(kKeepAbove1));
        const __mmask8 near = _mm512_cmp_pd_mask(_mm512_abs_pd(d), keep, _CMP_NLE_UQ);
        // every class but positive normal: NaN, zeros, infinities, subnormal, negative
        const __mmask8 odd = _mm512_fpclass_pd_mask(result, 0xff);
        return static_cast<unsigned>(near | odd);
    }
};

// One vector of lanes (or, for `Tail`, its first `rest`): stores their arguments to kept (y may
// be x), their values to yp (and, for `Parts`, the remainders to lop) and returns the mask of
// lanes that must take std::exp instead; see the comment at the top.
template <class O, bool Parts, bool Tail = false>
inline unsigned exp_vector(const double* xp, double* kept, double* yp, double* lop, unsigned rest = 0) {
    using V = typename O::V;
    using I = typename O::I;
    const V x = Tail ? O::load_first(xp, rest) : O::load(xp);
    O::store(kept, x);
    const V z = O::mul_add(x, O::set1(kInvStep), O::set1(kShifter));
    const V k = O::sub(z, O::set1(kShifter));
    const V t = O::mul_add(k, O::set1(-kStepHi), x);  // exact
    const V c = O::mul(k, O::set1(-kStepLo));         // the reduced argument is t + c
    const V r = O::add(t, c);
    const V r2 = O::mul(r, r);
    const V p = O::mul_add(r2, O::mul_add(r, O::set1(kC5), O::set1(kC4)), O::mul_add(r, O::set1(kC3), O::set1(0.5)));
    const V q = O::mul_add(r2, p, c);  // exp(t + c) - 1 - t
    const I zbits = O::bits(z);
    const I j = O::index(zbits);
    V hi, lo;
    O::two_pow(j, hi, lo);
    const V a = O::mul_add(hi, t, O::mul_add(hi, q, O::mul_add(lo, r, lo)));
    const V y = O::add(hi, a);
    const V d = O::add(O::sub(hi, y), a);
    const V result = O::scale(y, k, zbits);
    if (!Tail) {
        O::store(yp, result);
        if (Parts) O::store(lop, O::scale_any(d, k, zbits));
        return O::unsafe(x, y, d, result);
    }
    O::store_first(yp, result, rest);
    if (Parts) O::store_first(lop, O::scale_any(d, k, zbits), rest);
    return O::unsafe(x, y, d, result) & ((1u << rest) - 1u);
}

// Values per pass: first every vector, noting the lanes that must take std::exp in one bit each,
// then those lanes; the vector loop calls nothing and does little besides the vectors.
constexpr std::size_t kPass = 256;
constexpr std::size_t kWord = 64;  // lanes noted per word

template <class O, bool Parts>
inline void exp_lanes(const double* x, double* y, double* lo, std::size_t n) {
    static_assert(kWord % O::lanes == 0 && kPass % kWord == 0, "lanes fill the words");
    alignas(64) double kept[kPass];  // the arguments: y may overwrite x
    std::uint64_t handed[kPass / kWord];
    for (std::size_t start = 0; start < n; start += kPass) {
        const std::size_t len = n - start < kPass ? n - start : kPass;
        const double* xs = x + start;
        double* ys = y + start;
        double* los = Parts ? lo + start : nullptr;
        const std::size_t whole = len - len % O::lanes;
        for (std::size_t word = 0; word * kWord < len; ++word) {
            const std::size_t first = word * kWord;
            const std::size_t end = whole < first + kWord ? whole : first + kWord;
            std::uint64_t bits = 0;
            for (std::size_t i = first; i < end; i += O::lanes)
                bits |= std::uint64_t(exp_vector<O, Parts>(xs + i, kept + i, ys + i, Parts ? los + i : nullptr))
                        << (i - first);
            if (end == whole && whole < len && whole < first + kWord) {  // the tail, same lanes
                const unsigned rest = static_cast<unsigned>(len - whole);
                bits |= std::uint64_t(exp_vector<O, Parts, true>(xs + whole, kept + whole, ys + whole,
                                                                 Parts ? los + whole : nullptr, rest))
                        << (whole - first);
            }
            handed[word] = bits;
        }
        for (std::size_t word = 0; word * kWord < len; ++word)
            for (std::uint64_t bits = handed[word]; bits != 0; bits &= bits - 1) {
                const std::size_t i = word * kWord + static_cast<std::size_t>(__builtin_ctzll(bits));
                ys[i] = std::exp(kept[i]);
                if (Parts) los[i] = std::numeric_limits<double>::quiet_NaN();
            }
    }
}

// The entries of each vector path (everything inlined into them, in their instruction set).
OQ_AVX2 __attribute__((flatten)) void exp_avx2(const double* x, double* y, std::size_t n) {
    exp_lanes<Avx2, false>(x, y, nullptr, n);
}
OQ_AVX2 __attribute__((flatten)) void exp_avx2_parts(const double* x, double* y, double* lo, std::size_t n) {
    exp_lanes<Avx2, true>(x, y, lo, n);
}
OQ_AVX512 __attribute__((flatten)) void exp_avx512(const double* x, double* y, std::size_t n) {
    exp_lanes<Avx512, false>(x, y, nullptr, n);
}
OQ_AVX512 __attribute__((flatten)) void exp_avx512_parts(const double* x, double* y, double* lo, std::size_t n) {
    exp_lanes<Avx512, true>(x, y, lo, n);
}

#undef OQ_AVX2
#undef OQ_AVX512

#endif  // OQ_EXP_VECTOR_PATHS

void exp_scalar_parts(const double* x, double* y, double* lo, std::size_t n) {
    exp_scalar(x, y, n);
    for (std::size_t i = 0; i < n; ++i) lo[i] = std::numeric_limits<double>::quiet_NaN();
}

using ValuesEntry = void (*)(const double*, double*, std::size_t);
using PartsEntry = void (*)(const double*, double*, double*, std::size_t);

// The two-lane form without fused multiply-adds is slower than the plain loop (measured on a
// processor that has all three), so there is none: a processor without AVX2 takes the loop.
#if OQ_EXP_VECTOR_PATHS
constexpr SimdCopies<ValuesEntry> kValues{exp_scalar, nullptr, exp_avx2, exp_avx512};
constexpr SimdCopies<PartsEntry> kParts{exp_scalar_parts, nullptr, exp_avx2_parts, exp_avx512_parts};
#else
constexpr SimdCopies<ValuesEntry> kValues{exp_scalar};
constexpr SimdCopies<PartsEntry> kParts{exp_scalar_parts};
#endif

// The check of the precondition in the header. Arguments x from -708 to 709 whose exact exp(x)
// lies between 0.03 and 0.05 ulp of a midpoint between two doubles (chosen with mpmath at 200
// bits by tools/gen_exp_check_arguments.py, which explains the choice): lanes every vector path
// keeps (their window is 0.025 ulp, their own error under 0.003), and the first where a C
// library less accurate than the bound above (off by more than 0.53 ulp) returns the other
// neighbour of exp(x) than the vector paths do.
constexpr double kCheckArguments[] = {
    -0x1.ee4ca4f04dee8p+8,  // 0.0440 ulp
    -0x1.904718e2d95f1p+8,  // 0.0459 ulp
    -0x1.9719e3ba28315p+8,  // 0.0306 ulp
    -0x1.448f9d8b48673p+9,  // 0.0482 ulp
    -0x1.cee144f4b170cp+8,  // 0.0485 ulp
    -0x1.fe3381cc2601ap+8,  // 0.0397 ulp
    -0x1.47060df08c35dp+9,  // 0.0444 ulp
    -0x1.88b404f9a647cp+8,  // 0.0373 ulp
    -0x1.3c3710844f7d7p+9,  // 0.0433 ulp
    -0x1.c4cb088cdf6a4p+8,  // 0.0337 ulp
    -0x1.11986634e52f6p+9,  // 0.0456 ulp
    -0x1.788bbff733c5ep+8,  // 0.0365 ulp
    -0x1.b3e1d5364459cp+6,  // 0.0453 ulp
    -0x1.90b634d395bb2p+6,  // 0.0356 ulp
    -0x1.098c012f6a87fp+8,  // 0.0497 ulp
    -0x1.223479880dc92p+8,  // 0.0453 ulp
    -0x1.87a9e60c7e138p+5,  // 0.0421 ulp
    -0x1.1013fddf6229dp+8,  // 0.0362 ulp
    -0x1.203485276d610p+6,  // 0.0382 ulp
    -0x1.1a5944258c291p+7,  // 0.0339 ulp
    -0x1.d2bbe258e655ep+6,  // 0.0403 ulp
    -0x1.1c0ff4469d616p+8,  // 0.0430 ulp
    -0x1.c544a030c0ad7p+7,  // 0.0342 ulp
    -0x1.3efba5b706aa1p+8,  // 0.0374 ulp
    -0x1.2b0ccdc426bd0p+0,  // 0.0392 ulp
    -0x1.6a5e135478db4p+2,  // 0.0342 ulp
    -0x1.e5ac90fac1087p+3,  // 0.0366 ulp
    -0x1.1eed2cf0050e3p+3,  // 0.0339 ulp
    -0x1.2226cf6e920bcp+4,  // 0.0313 ulp
    -0x1.b417138cdf2a2p+3,  // 0.0416 ulp
    -0x1.23f51e20a2e69p+3,  // 0.0444 ulp
    -0x1.c95fac37e8d97p+3,  // 0.0313 ulp
    -0x1.e6d21184e8fa0p+2,  // 0.0467 ulp
    -0x1.255d0428167b0p+1,  // 0.0420 ulp
    -0x1.5d9b5eb7efed0p+0,  // 0.0361 ulp
    -0x1.61a468537009fp+3,  // 0.0468 ulp
    0x1.ba21dc8b90124p+1,  // 0.0432 ulp
    0x1.83db1f1cb1850p+3,  // 0.0322 ulp
    0x1.867d94a091378p+3,  // 0.0350 ulp
    0x1.cf395e2e018c4p+1,  // 0.0429 ulp
    0x1.5cb69e6db8491p+3,  // 0.0402 ulp
    0x1.02b9c2a312ea7p+3,  // 0.0394 ulp
    0x1.adeec84a9e1b2p+2,  // 0.0307 ulp
    0x1.29f0ef21cd77dp+4,  // 0.0389 ulp
    0x1.2cd2c14e7d423p+1,  // 0.0400 ulp
    0x1.adcd1b301f811p+2,  // 0.0308 ulp
    0x1.bc73a0cf5706fp+3,  // 0.0374 ulp
    0x1.8f0234241050cp+2,  // 0.0487 ulp
    0x1.6aaab28ad504cp+7,  // 0.0307 ulp
    0x1.61ed9ddad07c2p+8,  // 0.0436 ulp
    0x1.4275127e7c4dbp+9,  // 0.0402 ulp
    0x1.26545be7e0365p+9,  // 0.0456 ulp
    0x1.95ea9c23e0db7p+8,  // 0.0434 ulp
    0x1.03ab676abaafap+9,  // 0.0307 ulp
    0x1.575fbd6bef4b3p+8,  // 0.0464 ulp
    0x1.4cc81232e1385p+9,  // 0.0431 ulp
    0x1.60aed6bdf73e8p+8,  // 0.0406 ulp
    0x1.09e6b24e7db67p+9,  // 0.0481 ulp
    0x1.5322dcce27708p+4,  // 0.0458 ulp
    0x1.4e0e21bee9c2fp+9,  // 0.0314 ulp
};
constexpr std::size_t kCheckCount = sizeof kCheckArguments / sizeof kCheckArguments[0];

std::uint64_t bits_of(double v) {
    std::uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

}  // namespace

void exp_array_with_path(SimdPath path, const double* x, double* y, std::size_t n) {
    if (n != 0) kValues.at(path)(x, y, n);
}

void exp_array_parts_with_path(SimdPath path, const double* x, double* hi, double* lo, std::size_t n) {
    if (n != 0) kParts.at(path)(x, hi, lo, n);
}

SimdPath exp_array_checked_path(SimdPath path, double (*library)(double)) {
    const SimdPath copy = kValues.resolve(path);
    double y[kCheckCount];
    exp_array_with_path(copy, kCheckArguments, y, kCheckCount);
    for (std::size_t i = 0; i < kCheckCount; ++i)
        if (bits_of(y[i]) != bits_of(library(kCheckArguments[i]))) return SimdPath::generic;
    return copy;
}

const double* exp_array_check_arguments(std::size_t& count) {
    count = kCheckCount;
    return kCheckArguments;
}

namespace {

// The checked path for each path in force, by number: -1 until its first use.
std::atomic<int> checked_paths[4] = {-1, -1, -1, -1};

void forget_checked_paths() {
    for (std::atomic<int>& p : checked_paths) p.store(-1, std::memory_order_relaxed);
}

}  // namespace

SimdPath exp_array_path() {
    const SimdPath path = active_simd_path();
    std::atomic<int>& slot = checked_paths[static_cast<int>(path)];
    int checked = slot.load(std::memory_order_relaxed);
    if (checked < 0) {
        // Threads that meet the first use together compute the same answer.
        checked = static_cast<int>(exp_array_checked_path(path, library_in_use.load(std::memory_order_relaxed)));
        slot.store(checked, std::memory_order_relaxed);
    }
    return static_cast<SimdPath>(checked);
}

void exp_array(const double* x, double* y, std::size_t n) {
    if (n != 0) kValues.at(exp_array_path())(x, y, n);
}

ScopedExpLibrary::ScopedExpLibrary(double (*library)(double))
    : previous_(library_in_use.exchange(library, std::memory_order_relaxed)) {
    forget_checked_paths();
}

ScopedExpLibrary::~ScopedExpLibrary() {
    library_in_use.store(previous_, std::memory_order_relaxed);
    forget_checked_paths();
}

}  // namespace orbiquant
