// Exact derivatives of the contact energy at given poses (see pose_derivatives.h).
//
// The penalty is an energy of the sample's point in the collider's frame: its gradient there is
// ĝ = −k f(x) ∇S and its Hessian k f'(x) ∇S ∇Sᵀ − k f(x) ∇²S (the curvature of the collider's level
// set included).
//
// The dissipative part is an energy E(m, n, φ) of the separation m of the two material points that met
// at the stage start (the friction point and the collider point under it), of the friction normal n
// and of the fade φ of the friction coefficient: E = φ μ λ f0(|s|) + ½ c_v |s|² + ½ c_n (n·m)² with
// the slip s = (I − n nᵀ) m. m follows both poses; n and φ follow them as Visit turns them (without
// explicit normals: n turns with the collider, or with the colliding face, and φ is the fade of the
// current alignment of the face and the collider normal) or are the start's; λ is lagged from the
// start (or, lagged at the iterate, from the current poses). Everything lagged from the start (λ, the
// start's normals and fade, the collider point, a sphere's friction point) is differentiated by the
// start poses. The pose gradients are W = Jmᵀ E_m + Jnᵀ E_n + Jφᵀ E_φ, and their derivatives take
// E's second derivatives and the curvature of the maps m, n, φ of the poses.

#include <algorithm>

#include "energies/constraint.h"
#include "energies/contact.h"
#include "energies/contact_laws.h"
#include "energies/pose_derivatives.h"
#include "energies/rigid_derivatives.h"
#include "solver/eigen_convert.h"
#include "collision/shape.h"

namespace kelvo::energies {

namespace {

using bodies::Skew;
using physics::FromEigen;
using physics::ToEigen;
using Mat3x6 = Eigen::Matrix<double, 3, 6>;
using Mat3x12 = PoseDerivatives::Mat3x12;
using Row12 = Eigen::Matrix<double, 1, 12>;

// The curvature of the collider's distance field at a point of its frame.
Mat3d Curvature(const ContactTerm& t, const Vec3& offset) {
  return ToEigen(t.shape->SignedDistanceHessian(FromEigen(offset + t.colliderCom)));
}

}  // namespace

Contacts::Lagged Contacts::Lag(const ContactTerm& t, const RigidPose& a, const RigidPose& b, LagParts parts) const {
  Lagged l;
  const Gap gap = Measure(t, a, b);
  const Vec3 offset = b.R.transpose() * (a.Point(t.r) - b.x);
  l.colliderNormal = b.R.transpose() * gap.normal;
  // The sample in the collider's frame, the collider's normal there (its axes, and world), λ.
  Mat3x12 offsetBy;
  offsetBy << b.R.transpose(), -b.R.transpose() * a.R * Skew(t.r), -b.R.transpose(), Skew(offset);
  const PenaltyValue penalty = PolyReLU(t.threshold - gap.distance, t.smoothing);
  l.lambdaBy = -t.stiffness * penalty.stiffness * l.colliderNormal.transpose() * offsetBy;
  if (parts == LagParts::Lambda) return l;
  l.colliderNormalBy = Curvature(t, offset) * offsetBy;
  if (parts == LagParts::ColliderNormal) return l;
  Mat3x12 normalBy = b.R * l.colliderNormalBy;
  normalBy.middleCols<3>(9) -= b.R * Skew(l.colliderNormal);
  // The friction normal, and the fade of the friction by the normals' alignment.
  l.frictionNormal = gap.normal;
  l.frictionNormalBy = normalBy;
  if (!t.colliderNormalForFriction && t.hasNormal) {
    l.frictionNormal = -(a.R * t.sampleNormal);
    l.frictionNormalBy.setZero();
    l.frictionNormalBy.middleCols<3>(3) = a.R * Skew(t.sampleNormal);
  }
  l.fadeBy.setZero();
  if (t.fadeFriction && t.hasNormal && !t.sphereSample && t.maxAlignment + 1.0 > 0.0) {
    const Vec3 sampleNormal = a.R * t.sampleNormal;
    const double fade = (t.maxAlignment - sampleNormal.dot(gap.normal)) / (t.maxAlignment + 1.0);
    if (fade > 0.0 && fade < 1.0) {
      Row12 alignment = sampleNormal.transpose() * normalBy;
      alignment.middleCols<3>(3) -= gap.normal.transpose() * a.R * Skew(t.sampleNormal);
      l.fadeBy = -alignment / (t.maxAlignment + 1.0);
    }
  }
  return l;
}

// Compiled for size: the function is long straight-line code (its fixed-size products unrolled, 33 kB), more than
// the instruction cache holds, which a backward pass runs term after term, fetching it again for each. For size,
// Eigen's assignment loops are called rather than copied in at every product: less than half the code, and fewer
// instructions run. The arithmetic is the same: the same operations in the same order (nothing here contracts or
// reassociates at any optimisation level). (Lag and AddFieldPointDerivatives run more instructions for size.)
__attribute__((optimize("Os"))) void Contacts::AddDissipationDerivatives(const ContactTerm& t,
                                                                        const std::vector<RigidPose>& poses,
                                                                        PoseDerivatives& out) const {
  const RigidPose* p[2] = {&poses[size_t(t.colliding)], &poses[size_t(t.collider)]};
  const RigidPose &a = *p[0], &b = *p[1];
  RigidPose start[2] = {a, b};
  for (RigidPose& s : start) s.SetFixed();
  // (the friction normal and the fade of the start are read with explicit normals and for a sphere's friction
  // point alone)
  const Lagged atStart =
      Lag(t, start[0], start[1], t.explicitNormals || t.sphereSample ? LagParts::All : LagParts::ColliderNormal);
  const Mat3d& Ra0 = start[0].R;
  const Mat3d& Rb0 = start[1].R;

  // The friction point (a sphere's surface point under the start's friction normal) and the collider
  // point under it, by the start poses.
  Mat3x12 frictionPointBy = Mat3x12::Zero();
  if (t.sphereSample) {
    frictionPointBy = -t.radius * Ra0.transpose() * atStart.frictionNormalBy;
    frictionPointBy.middleCols<3>(3) -= t.radius * Skew(Ra0.transpose() * atStart.frictionNormal);
  }
  Mat3x12 colliderPointBy;
  colliderPointBy << Mat3d::Identity(), -Ra0 * Skew(t.frictionPoint), -Mat3d::Identity(), Mat3d::Zero();
  if (t.sphereSample) colliderPointBy += Ra0 * frictionPointBy;  // (only a sphere's friction point moves)
  colliderPointBy = Rb0.transpose() * colliderPointBy;
  colliderPointBy.middleCols<3>(9) += Skew(t.colliderPoint);

  // The friction normal and the fade as Visit takes them, with their derivatives (columns P_e, P0_e).
  Mat3x12 normalBy[2] = {Mat3x12::Zero(), Mat3x12::Zero()};
  Row12 fadeBy[2] = {Row12::Zero(), Row12::Zero()};
  Vec3 n = t.frictionNormal;
  double fade = t.fade;
  int turner = -1;      // the body that turns the friction normal
  Vec3 turnedLocal;     // the normal in its axes
  bool turningFade = false;
  const Vec3& c = t.colliderNormal;  // the collider normal of the start, its axes (= atStart.colliderNormal)
  const double fadeRange = t.maxAlignment + 1.0;
  if (t.explicitNormals) {
    for (int e = 0; e < 2; ++e) {
      normalBy[e].rightCols<6>() = atStart.frictionNormalBy.middleCols<6>(6 * e);
      fadeBy[e].rightCols<6>() = atStart.fadeBy.middleCols<6>(6 * e);
    }
  } else {
    const bool faceNormal = !t.colliderNormalForFriction && t.hasNormal;
    turner = faceNormal ? 0 : 1;
    turnedLocal = faceNormal ? Vec3(-t.sampleNormal) : c;
    n = p[turner]->R * turnedLocal;
    normalBy[turner].middleCols<3>(3) = -p[turner]->R * Skew(turnedLocal);
    if (!faceNormal) {
      for (int e = 0; e < 2; ++e) {
        if (p[e]->offset >= 0) normalBy[e].rightCols<6>() = b.R * atStart.colliderNormalBy.middleCols<6>(6 * e);
      }
    }
    if (t.hasNormal) {
      const Vec3 face = a.R * t.sampleNormal, collider = b.R * c;
      fade = FrictionFade(t, true, face.dot(collider));
      if (t.fadeFriction && fadeRange > 0.0 && fade > 0.0 && fade < 1.0) {
        turningFade = true;
        // alignment = (R_a m)·(R_b c), the fade −alignment / (max + 1).
        fadeBy[0].middleCols<3>(3) = collider.transpose() * a.R * Skew(t.sampleNormal) / fadeRange;
        fadeBy[1].middleCols<3>(3) = face.transpose() * b.R * Skew(c) / fadeRange;
        for (int e = 0; e < 2; ++e) {
          if (p[e]->offset < 0) continue;
          fadeBy[e].rightCols<6>() = -face.transpose() * b.R * atStart.colliderNormalBy.middleCols<6>(6 * e) / fadeRange;
        }
      }
    }
  }
  const double mu = t.friction * fade;
  if (!(mu > 0.0) && !(t.viscousFriction > 0.0) && !(t.normalDamping > 0.0)) return;
  // λ: lagged from the start, or at the current poses.
  Row12 lambdaBy[2] = {Row12::Zero(), Row12::Zero()};
  const Row12 lagged = _implicit ? Lag(t, a, b, LagParts::Lambda).lambdaBy : atStart.lambdaBy;
  for (int e = 0; e < 2; ++e) (_implicit ? lambdaBy[e].leftCols<6>() : lambdaBy[e].rightCols<6>()) = lagged.middleCols<6>(6 * e);

  // E and its derivatives by m, n and φ. A sphere's friction point moves along its arc (ArcPoint):
  // x + R0 (r + c × r), c = CayleyVector(ψ) with ψ = log(R0ᵀ R), ∂c/∂ψ = K; ∂ψ/∂δ = Jr⁻¹(ψ) by the
  // current turn and −Jr⁻ᵀ(ψ) by the start's.
  const bool arcs = OnArc(t, a);
  const Vec3& fp = t.frictionPoint;
  const Vec3& psi = a.dtheta;
  const Mat3d psiByTurn = arcs ? InverseRightJacobian(psi) : Mat3d::Identity();
  const Mat3d psiByStartTurn = -psiByTurn.transpose();  // (Jr⁻ᵀ = (Jr⁻¹)ᵀ)
  const Mat3d K = arcs ? bodies::CayleyJacobian(psi) : Mat3d::Identity();
  const Vec3 cay = arcs ? bodies::CayleyVector(psi) : Vec3::Zero();
  // ∂(Jr⁻ᵀ(ψ) K(ψ) w)/∂ψ: the torque a fixed w = fp × (R0ᵀ force) reads as, by ψ.
  const auto readByPsi = [&](const Vec3& w) -> Mat3d {
    return bodies::InverseRightJacobianTransposeDerivative(psi, K * w) +
           psiByTurn.transpose() * bodies::CayleyJacobianDerivative(psi, w);
  };
  const Vec3 m = (arcs ? a.ArcPoint(fp) : a.Point(fp)) - b.Point(t.colliderPoint);
  const Mat3d T = Mat3d::Identity() - n * n.transpose();
  // ∂E/∂s, ∂²E/∂s² (exact), ∂E/∂φ and ∂²E/∂φ∂s of the contact's law.
  const DissipationPart law = Dissipation(t, t.lambda, fade, n, m, _h, _model, false, true);
  const double vn = law.vn;
  const Vec3& gs = law.gs;
  const Mat3d hs = law.SlipHessian();
  const double byFade = law.friction;
  const Vec3 byFadeSlip = law.frictionOverSlip * law.slip;
  const double cn = law.damping;
  const Vec3 Em = gs + cn * vn * n;
  const Vec3 En = -vn * gs + cn * vn * m;
  const double Ef = byFade;
  const Mat3d slipByNormal = -(vn * Mat3d::Identity() + n * m.transpose());
  const Mat3d Emm = T * hs * T + cn * n * n.transpose();
  const Mat3d Emn = -(n * gs.transpose()) + T * hs * slipByNormal + cn * (n * m.transpose() + vn * Mat3d::Identity());
  const Vec3 Emf = byFadeSlip, Enf = -vn * byFadeSlip;
  // E_n's derivatives reach the pose gradients only through a normal that turns with a movable body
  // (its Jacobian, and the answer to its couple), E_φ's only through a fade that turns.
  const bool normalTurns = turner >= 0 && p[turner]->offset >= 0;
  const bool fadeVaries = turningFade || t.explicitNormals;  // (fadeBy is zero otherwise)

  // m by [P_e, P0_e], and the Jacobians of m, n and φ by the current poses. `armBy`: the friction
  // point's offset from the colliding centre (R fp, or R0 (fp + c × fp) on the arc) by them.
  Mat3x12 armBy[2];
  if (arcs) {
    const Mat3d carried = Ra0 * (Mat3d::Identity() + Skew(cay));
    armBy[0] << Mat3d::Zero(), -Ra0 * Skew(fp) * K * psiByTurn, Mat3x6::Zero();
    for (int e = 0; e < 2; ++e) {
      if (p[e]->offset >= 0) {
        armBy[e].rightCols<6>() = carried * frictionPointBy.middleCols<6>(6 * e);
      } else {
        armBy[e].rightCols<6>().setZero();  // (a fixed end's columns are not read)
      }
    }
    armBy[0].middleCols<3>(9) += -Ra0 * Skew(fp + cay.cross(fp)) - Ra0 * Skew(fp) * K * psiByStartTurn;
  } else {
    armBy[0] << Mat3d::Zero(), -a.R * Skew(fp), Mat3x6::Zero();
    for (int e = 0; e < 2; ++e) {
      if (p[e]->offset >= 0 && t.sphereSample) {
        armBy[e].rightCols<6>() = a.R * frictionPointBy.middleCols<6>(6 * e);
      } else {
        armBy[e].rightCols<6>().setZero();  // (a fixed end's columns are not read)
      }
    }
  }
  // (only a movable end's columns are read below)
  Mat3x12 mBy[2];
  mBy[0] = armBy[0];
  mBy[0].leftCols<3>() = Mat3d::Identity();
  if (p[1]->offset >= 0) {
    armBy[1].leftCols<6>().setZero();
    mBy[1] = armBy[1];
    mBy[1].leftCols<6>() << -Mat3d::Identity(), b.R * Skew(t.colliderPoint);
  }
  for (int e = 0; e < 2; ++e) {
    if (p[e]->offset >= 0) mBy[e].rightCols<6>() -= b.R * colliderPointBy.middleCols<6>(6 * e);
  }
  // The derivatives of E_m, E_n, E_φ by [P_e, P0_e] (none by a fixed end).
  Mat3x12 dEm[2], dEn[2];
  Row12 dEf[2];
  const Mat3d Enn = normalTurns ? Mat3d(-gs * m.transpose() - vn * hs * slipByNormal + cn * m * m.transpose())
                                : Mat3d(Mat3d::Zero());
  for (int e = 0; e < 2; ++e) {
    if (p[e]->offset < 0) continue;
    dEm[e] = Emm * mBy[e] + Emn * normalBy[e];
    if (fadeVaries) dEm[e] += Emf * fadeBy[e];
    dEm[e] += (Em / t.lambda) * lambdaBy[e];
    if (normalTurns) {
      dEn[e] = Emn.transpose() * mBy[e] + Enn * normalBy[e] + Enf * fadeBy[e] + (En / t.lambda) * lambdaBy[e];
    }
    if (turningFade) dEf[e] = Emf.transpose() * mBy[e] + Enf.transpose() * normalBy[e] + (Ef / t.lambda) * lambdaBy[e];
  }

  PoseDerivatives::Mat6x12 d[2][2];
  Vec6 w[2];
  const Vec3 ma = a.R.transpose() * Em, mb = b.R.transpose() * Em;
  for (int r = 0; r < 2; ++r) {
    if (p[r]->offset < 0) {
      w[r].setZero();
      continue;
    }
    const Mat3x6 jm = mBy[r].leftCols<6>(), jn = normalBy[r].leftCols<6>();
    const Eigen::Matrix<double, 1, 6> jf = fadeBy[r].leftCols<6>();
    w[r] = jm.transpose() * Em + jn.transpose() * En + jf.transpose() * Ef;
    for (int e = 0; e < 2; ++e) {
      if (p[e]->offset < 0) continue;
      PoseDerivatives::Mat6x12& block = d[r][e];
      // (jn is zero unless the normal turns with this body, jf unless the fade turns)
      block = jm.transpose() * dEm[e];
      if (turner == r) block += jn.transpose() * dEn[e];
      if (turningFade) block += jf.transpose() * dEf[e];
      // The curvature of the maps of the current poses, and the points and normals they turn, which
      // move with the start poses.
      auto rotation = [&block](int col) { return block.block<3, 3>(3, col); };
      if (r == 0 && arcs) {
        // The torque Jr⁻ᵀ(ψ) K (fp × m0), m0 = R0ᵀ E_m: by ψ, by R0 through m0 and by fp.
        const Vec3 m0 = Ra0.transpose() * Em;
        const Mat3d byM0 = -psiByTurn.transpose() * K * Skew(m0);
        rotation(6) += byM0 * frictionPointBy.middleCols<3>(6 * e);
        rotation(9) += byM0 * frictionPointBy.middleCols<3>(6 * e + 3);
        if (e == 0) {
          const Mat3d byPsi = readByPsi(fp.cross(m0));
          rotation(3) += byPsi * psiByTurn;
          rotation(9) += byPsi * psiByStartTurn + psiByTurn.transpose() * K * Skew(fp) * Skew(m0);
        }
      } else if (r == 0) {
        if (t.sphereSample) {  // (only a sphere's friction point moves with the start poses)
          rotation(6) -= Skew(ma) * frictionPointBy.middleCols<3>(6 * e);
          rotation(9) -= Skew(ma) * frictionPointBy.middleCols<3>(6 * e + 3);
        }
        if (e == 0) rotation(3) += Skew(fp) * Skew(ma);
      } else {
        rotation(6) += Skew(mb) * colliderPointBy.middleCols<3>(6 * e);
        rotation(9) += Skew(mb) * colliderPointBy.middleCols<3>(6 * e + 3);
        if (e == 1) rotation(3) -= Skew(t.colliderPoint) * Skew(mb);
      }
      if (turner == r) {
        const Vec3 nr = p[r]->R.transpose() * En;
        if (r == e) rotation(3) += Skew(turnedLocal) * Skew(nr);
        if (turner == 1) {
          rotation(6) -= Skew(nr) * atStart.colliderNormalBy.middleCols<3>(6 * e);
          rotation(9) -= Skew(nr) * atStart.colliderNormalBy.middleCols<3>(6 * e + 3);
        }
      }
      if (turningFade) {
        // φ = −(R_a m)·(R_b c)/(max + 1): its curvature and its turn by c of the start.
        const double slope = -Ef / fadeRange;
        const Vec3 face = a.R * t.sampleNormal, collider = b.R * c;
        const Mat3d aa = Skew(t.sampleNormal) * Skew(a.R.transpose() * collider);
        const Mat3d bb = Skew(c) * Skew(b.R.transpose() * face);
        const Mat3d ab = -Skew(t.sampleNormal) * a.R.transpose() * b.R * Skew(c);
        rotation(3) += slope * (r == 0 ? (e == 0 ? aa : ab) : (e == 1 ? bb : Mat3d(ab.transpose())));
        const Mat3d byC = r == 0 ? Mat3d(Skew(t.sampleNormal) * a.R.transpose() * b.R) : Mat3d(-Skew(b.R.transpose() * face));
        rotation(6) += slope * byC * atStart.colliderNormalBy.middleCols<3>(6 * e);
        rotation(9) += slope * byC * atStart.colliderNormalBy.middleCols<3>(6 * e + 3);
      }
    }
  }
  out.AddTerm(poses, t.colliding, t.collider, w[0], w[1], d);

  // The force on the colliding body, −E_m; the couple that moves its reaction onto the sample, on the
  // collider; and the answer to the couple a turning normal puts on its body, on the other one.
  // On the arc, the colliding body also takes the couple that gives the force its moment about the
  // centre (ArcCouple): C = u × F − R Jr⁻ᵀ(ψ) K (fp × R0ᵀ F) with u = R0 (fp + c × fp), F = −E_m.
  Vec3 couples[2] = {arcs ? ArcCouple(a, fp, Em) : Vec3::Zero(), m.cross(Em)};
  if (normalTurns) couples[1 - turner] += n.cross(En);
  const Vec3 force = -Em;
  const Vec3 arm = arcs ? Vec3(Ra0 * (fp + cay.cross(fp))) : Vec3::Zero();
  const Vec3 forceLocal = Ra0.transpose() * force;
  const Vec3 read = arcs ? Vec3(psiByTurn.transpose() * K * fp.cross(forceLocal)) : Vec3::Zero();  // f, body axes
  const Mat3d readByTurn = arcs ? readByPsi(fp.cross(forceLocal)) : Mat3d(Mat3d::Zero());
  // (the couples' rows are read only for a force between two movable bodies, the force's alone as a
  // contact force on a fixed body's partner)
  const bool pairMoves = p[0]->offset >= 0 && p[1]->offset >= 0;
  PoseDerivatives::Mat9x12 forceBy[2];
  for (int e = 0; e < 2; ++e) {
    if (p[e]->offset < 0) continue;
    PoseDerivatives::Mat9x12& f = forceBy[e];
    f.topRows<3>() = -dEm[e];
    if (!pairMoves) continue;  // (the couples' rows are left unset)
    f.middleRows<3>(3).setZero();
    f.bottomRows<3>() = Skew(m) * dEm[e] - Skew(Em) * mBy[e];
    if (normalTurns) f.middleRows<3>(3 + 3 * (1 - turner)) += Skew(n) * dEn[e] - Skew(En) * normalBy[e];
    if (arcs) {
      // dC = −[F]x du + [u]x dF − dR f − R df, df = ∂f/∂ψ dψ + Jr⁻ᵀ K dw, w = fp × R0ᵀ F.
      Mat3x12 wBy = Skew(fp) * Ra0.transpose() * (-dEm[e]);
      wBy.middleCols<3>(6) -= Skew(forceLocal) * frictionPointBy.middleCols<3>(6 * e);
      wBy.middleCols<3>(9) -= Skew(forceLocal) * frictionPointBy.middleCols<3>(6 * e + 3);
      const Mat3d readByW = psiByTurn.transpose() * K;
      Mat3x12 readBy = readByW * wBy;
      if (e == 0) {
        readBy.middleCols<3>(9) += readByW * Skew(fp) * Skew(forceLocal);  // (R0ᵀ F turned by the start)
        readBy.middleCols<3>(3) += readByTurn * psiByTurn;
        readBy.middleCols<3>(9) += readByTurn * psiByStartTurn;
      }
      Mat3x12 coupleBy = -Skew(force) * armBy[e] - Skew(arm) * dEm[e] - a.R * readBy;
      if (e == 0) coupleBy.middleCols<3>(3) += a.R * Skew(read);
      f.middleRows<3>(3) += coupleBy;
    }
  }
  out.AddPairForce(poses, t.colliding, t.collider, true, -Em, couples, forceBy);
}

bool Contacts::AddPoseDerivatives(const std::vector<RigidPose>& poses, PoseDerivatives& out) const {
  out.contactForces.reserve(out.contactForces.size() + 2 * _terms.size());
  for (const ContactTerm& t : _terms) {
    const RigidPose& a = poses[size_t(t.colliding)];
    const RigidPose& b = poses[size_t(t.collider)];
    if (a.offset < 0 && b.offset < 0) continue;
    const Gap gap = Measure(t, a, b);
    if (gap.active) {
      const PenaltyValue v = PolyReLU(t.threshold - gap.distance, t.smoothing);
      if (v.force > 0.0 || v.energy > 0.0) {
        const Vec3 normal = b.R.transpose() * gap.normal;
        const Vec3 g = -t.stiffness * v.force * normal;
        const Mat3d H = t.stiffness * (v.stiffness * normal * normal.transpose() -
                                       v.force * Curvature(t, gap.colliderOffset));
        AddFieldPointDerivatives(out, poses, t.colliding, t.collider, t.r, gap.colliderOffset, g, H);
      }
    }
    if (t.lambda > 0.0) AddDissipationDerivatives(t, poses, out);
  }
  return true;
}

}  // namespace kelvo::energies
