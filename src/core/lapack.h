// Prototypes of the LAPACK routines kex calls (Debian liblapack): Fortran calling convention,
// every argument by pointer, the hidden lengths of the character arguments (size_t) at the end.
// Packed symmetric matrices hold the upper triangle by columns: (i, j), i <= j, 0-based, at
// i + j(j + 1)/2. Every routine reports through INFO, which the caller checks on the next line.
#pragma once

#include <cstddef>

extern "C" {
// Solves A X = B for symmetric A in packed storage (Bunch-Kaufman), with condition estimate.
void dspsvx_(const char *fact, const char *uplo, const int *n, const int *nrhs, const double *ap,
             double *afp, int *ipiv, const double *b, const int *ldb, double *x, const int *ldx,
             double *rcond, double *ferr, double *berr, double *work, int *iwork, int *info,
             size_t fact_len, size_t uplo_len);
// Eigenvalues (ascending, into w) and eigenvectors (columns of z) of symmetric packed ap;
// ap is destroyed.
void dspev_(const char *jobz, const char *uplo, const int *n, double *ap, double *w, double *z,
            const int *ldz, double *work, int *info, size_t jobz_len, size_t uplo_len);
// Bunch-Kaufman factorisation of symmetric packed ap, in place.
void dsptrf_(const char *uplo, const int *n, double *ap, int *ipiv, int *info, size_t uplo_len);
// Inverse of symmetric packed ap from its dsptrf_ factorisation, in place.
void dsptri_(const char *uplo, const int *n, double *ap, const int *ipiv, double *work, int *info,
             size_t uplo_len);
// Least squares min |B - A X| (trans "N", m >= n) by QR; a (lda x n, by columns) is destroyed,
// b (ldb x nrhs) returns X in its first n rows.
void dgels_(const char *trans, const int *m, const int *n, const int *nrhs, double *a,
            const int *lda, double *b, const int *ldb, double *work, const int *lwork, int *info,
            size_t trans_len);
// Real Schur form of a (n x n, by columns, destroyed) with eigenvalues wr + j wi; complex pairs
// come consecutively, positive imaginary part first. work[0] returns the optimal lwork.
void dgees_(const char *jobvs, const char *sort, int (*select)(const double *, const double *),
            const int *n, double *a, const int *lda, int *sdim, double *wr, double *wi, double *vs,
            const int *ldvs, double *work, const int *lwork, int *bwork, int *info,
            size_t jobvs_len, size_t sort_len);
}
