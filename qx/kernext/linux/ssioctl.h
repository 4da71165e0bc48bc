// The control-device dispatcher and its command table.
#ifndef QX_KERNEXT_LINUX_SSIOCTL_H
#define QX_KERNEXT_LINUX_SSIOCTL_H

extern "C" int ss_ioctl(unsigned int cmd, unsigned long arg);
void ss_set_ioctl();
void ss_reset_ioctl();

#endif
