// The ACL conversion commands (codes 46 and 47): a node of the cluster
// that owns a file system turns a binary ACL into its text, or a text
// into the binary ACL, with the names of its own cluster, through the
// administration programs bxgetacl and bxputacl.
#ifndef QX_FS_ACLCONVERTCMDS_H
#define QX_FS_ACLCONVERTCMDS_H

void registerAclConvertCommands();

#endif
