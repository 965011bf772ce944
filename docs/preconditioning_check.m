% Checks the claims of docs/preconditioning.md with dense algebra on a small problem: the
% Hessian's two blocks at a critical point, the symmetry, positive definiteness and tangency of
% the preconditioner, and the eigenvalues of the preconditioned Hessian. Run: octave-cli
% docs/preconditioning_check.m. Each printed error must be at rounding level, min eig M > 0.
randn('seed',1);
n=12; p=3; A=randn(n); B=(A+A')/2; [V,L]=eig(B); [lam,ix]=sort(diag(L)); V=V(:,ix);
d=[3;2;1]; D=diag(d); X=V(:,1:p);
sy=@(M)(M+M')/2; P=@(X,Z) Z-X*sy(X'*Z);
hess=@(X,xi) 2*P(X, B*xi*D - xi*sy(X'*B*X*D));
Om=randn(p); Om=Om-Om'; H=X'*hess(X,X*Om);
pred=zeros(p); for i=1:p, for k=1:p, pred(i,k)=Om(i,k)*(lam(k)-lam(i))*(d(i)-d(k)); end, end
printf('skew %g\n', max(abs(H(:)-pred(:))));
Xp=V(:,p+1:end); xi=Xp*randn(n-p,p); Hn=hess(X,xi);
pn=zeros(n,p); for j=1:p, pn(:,j)=2*d(j)*(eye(n)-X*X')*(B-lam(j)*eye(n))*xi(:,j); end
printf('normal %g\n', max(abs(Hn(:)-pn(:))));
sigma=lam(1)-1; Ki=inv(B-sigma*eye(n));
function z=Mop(X,r,B,d,Ki)
  p=columns(X); Om=X'*r; R=r-X*Om; lh=diag(X'*B*X); Oz=zeros(p);
  den=abs((lh'-lh).*(d-d')); fl=1e-2*max(den(:));
  for i=1:p, for k=1:p, if i~=k, Oz(i,k)=Om(i,k)/max(den(i,k),fl); end, end, end
  KX=Ki*X; S=X'*KX; Z=zeros(size(R));
  for j=1:p, Z(:,j)=(Ki*R(:,j)-KX*(S\(KX'*R(:,j))))/(2*d(j)); end
  z=X*Oz+Z;
end
dim=n*p-p*(p+1)/2; Bm=zeros(n*p,n*p);
for t=1:n*p, Z=zeros(n*p,1); Z(t)=1; T=P(X,reshape(Z,n,p)); Bm(:,t)=T(:); end
[U,S,~]=svd(Bm); U=U(:,1:dim);
Mm=zeros(dim); Hm=zeros(dim);
for t=1:dim, r=reshape(U(:,t),n,p); a=Mop(X,r,B,d,Ki); b=hess(X,r); Mm(:,t)=U'*a(:); Hm(:,t)=U'*b(:); end
printf('sym %g, min eig M %g\n', max(max(abs(Mm-Mm'))), min(eig((Mm+Mm')/2)));
ev=sort(real(eig(Mm*Hm))); mu=lam(p+1:end); pr=ones(p*(p-1)/2,1);
for j=1:p, pr=[pr; (mu-lam(j))./(mu-sigma)]; end
printf('precond eigs err %g\n', max(abs(ev-sort(pr))));
[Xr,~]=qr(randn(n,p),0); r=P(Xr,randn(n,p)); z=Mop(Xr,r,B,d,Ki);
printf('tangency %g\n', max(max(abs(Xr'*z+z'*Xr))));
