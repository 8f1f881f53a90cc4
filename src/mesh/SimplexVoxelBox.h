#ifndef quellix_mesh_SimplexVoxelBox_h
#define quellix_mesh_SimplexVoxelBox_h

// The voxel box of a tetrahedron narrowed to the voxels that can pass the
// rasterisers' barycentric test.

/** Narrows a cell's voxel box (buffer indices, lower x, y, z, upper x, y, z)
 * to the voxels that can pass the barycentric test min_k lambda_k >= -0.01
 * (in single precision, B (x, y, z, 1) summed row by row in the order
 * b0 x + b1 y + b2 z + b3).
 *
 * With lambda = B (p, 1) and B invertible, the points with every lambda_k >=
 * -e form the simplex whose vertices have lambda_k = -e for all k but one
 * (the last row w of B^-1 says w . lambda = 1 fixes the remaining one), as long
 * as w > 0, which holds for the inverse of any position matrix. e exceeds
 * 0.01 by far more than the rounding of the single-precision test, so every
 * voxel that passes lies in that simplex. The voxels within a small
 * tolerance of its bounding box are kept, which covers the rounding of the
 * voxel positions and of this double-precision construction.
 * Flat or ill-conditioned cells keep the whole box. */
void NarrowVoxelBoxToSimplex(const float * b, const double * origin, const double * spacing, const long * start, long * box);

#endif
